/*
 * Checks how JSON arguments are decoded against the specs a command declares: which values pass,
 * which key an error names, and what the error says. The specs come from the app's own command
 * table through specs_of, so a spec changed there can change the results here. The case tables
 * feed JSON text to decode_args and look at success or the error text. The later tests read
 * decoded values through the typed accessors, and the last one checks that a wrong read ends the
 * process.
 */
#include "core/args.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher.hpp"

namespace oxlet {
namespace {

// The argument specs of the app's own commands, as the dispatcher uses them.
std::span<const ArgSpec> specs_of(std::string_view command) {
  for (const Command& c : command_table()) {
    if (c.name == command) return c.args;
  }
  // ADD_FAILURE does not stop the test, so the caller goes on with an empty span, as if the
  // command declared no arguments.
  ADD_FAILURE() << "no command " << command;
  return {};
}

struct Case {
  const char* what;
  std::string_view command;
  const char* args;         // JSON text
  const char* failing_key;  // nullptr: decoding succeeds
};

// An integer is judged by how it is written, so 612.0 and 612e0 are refused although they equal
// 612. For height the limit is 4294967295 (2^32 - 1), and one more is refused.
// 18446744073709551615 (2^64 - 1) would turn into -1 in a signed 64-bit integer, so it checks the
// range test on large unsigned values. Where several keys are bad, the first in spec order is
// named: in the "table order" case the missing domain comes before the mistyped authtoken and the
// negative localPort.
const Case kCases[] = {
    {"missing key", "stop_tunnel", R"({})", "id"},
    {"null value", "stop_tunnel", R"({"id":null})", "id"},
    {"number for text", "stop_tunnel", R"({"id":7})", "id"},
    {"text taken as is", "stop_tunnel", R"({"id":"  a b  "})", nullptr},
    {"unknown keys ignored", "stop_tunnel", R"({"id":"x","extra":[1,{}]})", nullptr},
    {"fraction", "resize_window", R"({"height":612.5})", "height"},
    {"fraction part of zero", "resize_window", R"({"height":612.0})", "height"},
    {"exponent", "resize_window", R"({"height":6.12e2})", "height"},
    {"integer exponent", "resize_window", R"({"height":612e0})", "height"},
    {"integer", "resize_window", R"({"height":612})", nullptr},
    {"upper bound", "resize_window", R"({"height":4294967295})", nullptr},
    {"past upper bound", "resize_window", R"({"height":4294967296})", "height"},
    {"negative", "resize_window", R"({"height":-1})", "height"},
    {"huge", "resize_window", R"({"height":18446744073709551615})", "height"},
    {"text for integer", "resize_window", R"({"height":"612"})", "height"},
    {"bool for integer", "resize_window", R"({"height":true})", "height"},
    {"port 65535", "start_tunnel",
     R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":65535})", nullptr},
    {"port 65536", "start_tunnel",
     R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":65536})", "localPort"},
    {"port 70000", "start_tunnel",
     R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":70000})", "localPort"},
    {"first bad key in table order", "start_tunnel",
     R"({"id":"i","authtoken":1,"subdomain":"s","localPort":-5})", "domain"},
    {"boolean", "set_file_browser", R"({"enabled":false})", nullptr},
    {"number for boolean", "set_file_browser", R"({"enabled":0})", "enabled"},
    {"array of texts", "start_share",
     R"({"paths":["/a","/b"],"subdomain":"s","domain":"d","authtoken":"t"})", nullptr},
    {"empty array", "start_share", R"({"paths":[],"subdomain":"s","domain":"d","authtoken":"t"})",
     nullptr},
    {"array with a number", "start_share", R"({"paths":["/a",1],"subdomain":"s"})", "paths"},
    {"text for array", "start_share", R"({"paths":"/a","subdomain":"s"})", "paths"},
};

TEST(DecodeArgs, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_args(c.command, specs_of(c.command), Json::parse(c.args));
    if (!c.failing_key) {
      // The streamed part is evaluated only when the check fails, so error() is not read from a
      // result that holds a value.
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
      continue;
    }
    // Has to stop the test on failure, since the lines below read error(), which is valid only
    // when decoding failed.
    ASSERT_FALSE(decoded.has_value());
    // The text names the key and the command.
    EXPECT_TRUE(decoded.error().starts_with(std::string("некорректный аргумент ") + c.failing_key +
                                            " команды " + std::string(c.command) + ": "))
        << decoded.error();
  }
}

// The page shows these texts in a Russian window.
TEST(DecodeArgs, TextsAreRussian) {
  struct Texts {
    std::string_view command;
    const char* args;
    const char* error;
  };
  // Whole texts are compared, so a change of wording has to be made here too. A number out of
  // range is quoted with its bounds, while a value of the wrong type is described by its type. A
  // missing key and a null value get different texts. Array elements count from 0, so in ["/a",1]
  // the bad second entry is element 1.
  const Texts cases[] = {
      {"start_tunnel",
       R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":99999})",
       "некорректный аргумент localPort команды start_tunnel: 99999 вне диапазона 0–65535"},
      {"stop_tunnel", R"({})", "некорректный аргумент id команды stop_tunnel: не передан"},
      {"stop_tunnel", R"({"id":null})",
       "некорректный аргумент id команды stop_tunnel: ожидается строка, передано: null"},
      {"resize_window", R"({"height":612.0})",
       "некорректный аргумент height команды resize_window: ожидается целое число, передано: "
       "число с дробной частью или порядком"},
      {"start_share", R"({"paths":["/a",1],"subdomain":"s"})",
       "некорректный аргумент paths команды start_share: элемент 1: ожидается строка, передано: "
       "целое число"},
      {"stop_tunnel", R"([])",
       "некорректные аргументы команды stop_tunnel: ожидается объект, передано: массив"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_args(c.command, specs_of(c.command), Json::parse(c.args));
    ASSERT_FALSE(decoded.has_value()) << c.args;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(DecodeArgs, TypedValuesComeThroughUnchanged) {
  // The keys come in another order than the table case for start_tunnel lists them, which must not
  // matter. The `\n` stands in a raw literal, so it is the JSON parser that turns it into a
  // newline.
  auto a = decode_args("start_tunnel", specs_of("start_tunnel"),
                       Json::parse(R"({"localPort":65535,"subdomain":"demo","authtoken":"",
                                      "domain":"ex.com","id":" id\n"})"));
  ASSERT_TRUE(a) << a.error();
  // Text is neither trimmed nor required to be non-empty: the leading space, the newline and the
  // empty token all survive.
  EXPECT_EQ(a->text("id"), " id\n");
  EXPECT_EQ(a->text("authtoken"), "");
  EXPECT_EQ(a->integer("localPort"), 65535);

  auto b = decode_args("resize_window", specs_of("resize_window"),
                       Json::parse(R"({"height":4294967295})"));
  ASSERT_TRUE(b);
  // The value does not fit a signed 32-bit integer; narrowed to one, it would read as -1.
  EXPECT_EQ(b->integer("height"), 4294967295);

  auto s = decode_args(
      "start_share", specs_of("start_share"),
      Json::parse(R"({"paths":["/x","/у"],"subdomain":"s","domain":"d","authtoken":"t"})"));
  ASSERT_TRUE(s);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(s->texts("paths"), (std::vector<std::string>{"/x", "/у"}));

  auto e = decode_args("set_file_browser", specs_of("set_file_browser"),
                       Json::parse(R"({"enabled":true})"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->boolean("enabled"));
}

TEST(DecodeArgs, ArgumentsMustBeAnObject) {
  // All four are valid JSON, so the refusal comes from the decoder and not from the parser.
  for (const char* text : {"null", "[]", "\"id\"", "3"}) {
    auto a = decode_args("stop_tunnel", specs_of("stop_tunnel"), Json::parse(text));
    ASSERT_FALSE(a) << text;
    EXPECT_NE(a.error().find("stop_tunnel"), std::string::npos);
  }
  // A command without arguments takes any object.
  EXPECT_TRUE(decode_args("list_shares", {}, Json::parse(R"({"x":1})")));
}

TEST(DecodeArgsDeathTest, ReadingAnUndeclaredKeyIsAFault) {
  // This style starts the test program afresh for each death check instead of carrying on in a
  // forked copy, which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto a = decode_args("stop_tunnel", specs_of("stop_tunnel"), Json::parse(R"({"id":"x"})"));
  ASSERT_TRUE(a);
  // Two different mistakes of the calling code: a key the specs do not have, and a declared text
  // key read as an integer. Both end the process with a message instead of returning an error.
  EXPECT_DEATH(a->text("other"), "not declared");
  EXPECT_DEATH(a->integer("id"), "read as integer");
}

}  // namespace
}  // namespace oxlet
