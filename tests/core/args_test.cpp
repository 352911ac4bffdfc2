#include "core/args.hpp"

#include <gtest/gtest.h>

namespace oxlet {
namespace {

constexpr ArgSpec kStartTunnel[] = {
    {"id", ArgType::Text},
    {"domain", ArgType::Text},
    {"authtoken", ArgType::Text},
    {"subdomain", ArgType::Text},
    {"localPort", ArgType::Integer, 0, 65535},
};
constexpr ArgSpec kStopTunnel[] = {{"id", ArgType::Text}};
constexpr ArgSpec kResize[] = {{"height", ArgType::Integer, 0, 4294967295}};
constexpr ArgSpec kBrowse[] = {{"enabled", ArgType::Boolean}};
constexpr ArgSpec kShare[] = {{"paths", ArgType::TextArray}, {"subdomain", ArgType::Text}};

struct Case {
  const char* what;
  std::string_view command;
  std::span<const ArgSpec> specs;
  const char* args;         // JSON text
  const char* failing_key;  // nullptr: decoding succeeds
};

const Case kCases[] = {
    {"missing key", "stop_tunnel", kStopTunnel, R"({})", "id"},
    {"null value", "stop_tunnel", kStopTunnel, R"({"id":null})", "id"},
    {"number for text", "stop_tunnel", kStopTunnel, R"({"id":7})", "id"},
    {"text taken as is", "stop_tunnel", kStopTunnel, R"({"id":"  a b  "})", nullptr},
    {"unknown keys ignored", "stop_tunnel", kStopTunnel, R"({"id":"x","extra":[1,{}]})", nullptr},
    {"fraction", "resize_window", kResize, R"({"height":612.5})", "height"},
    {"fraction part of zero", "resize_window", kResize, R"({"height":612.0})", "height"},
    {"exponent", "resize_window", kResize, R"({"height":6.12e2})", "height"},
    {"integer exponent", "resize_window", kResize, R"({"height":612e0})", "height"},
    {"integer", "resize_window", kResize, R"({"height":612})", nullptr},
    {"upper bound", "resize_window", kResize, R"({"height":4294967295})", nullptr},
    {"past upper bound", "resize_window", kResize, R"({"height":4294967296})", "height"},
    {"negative", "resize_window", kResize, R"({"height":-1})", "height"},
    {"huge", "resize_window", kResize, R"({"height":18446744073709551615})", "height"},
    {"text for integer", "resize_window", kResize, R"({"height":"612"})", "height"},
    {"bool for integer", "resize_window", kResize, R"({"height":true})", "height"},
    {"port 65535", "start_tunnel", kStartTunnel,
     R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":65535})", nullptr},
    {"port 65536", "start_tunnel", kStartTunnel,
     R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":65536})", "localPort"},
    {"port 70000", "start_tunnel", kStartTunnel,
     R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":70000})", "localPort"},
    {"first bad key in table order", "start_tunnel", kStartTunnel,
     R"({"id":"i","authtoken":1,"subdomain":"s","localPort":-5})", "domain"},
    {"boolean", "set_file_browser", kBrowse, R"({"enabled":false})", nullptr},
    {"number for boolean", "set_file_browser", kBrowse, R"({"enabled":0})", "enabled"},
    {"array of texts", "start_share", kShare, R"({"paths":["/a","/b"],"subdomain":"s"})", nullptr},
    {"empty array", "start_share", kShare, R"({"paths":[],"subdomain":"s"})", nullptr},
    {"array with a number", "start_share", kShare, R"({"paths":["/a",1],"subdomain":"s"})",
     "paths"},
    {"text for array", "start_share", kShare, R"({"paths":"/a","subdomain":"s"})", "paths"},
};

TEST(DecodeArgs, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_args(c.command, c.specs, Json::parse(c.args));
    if (!c.failing_key) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error();
      continue;
    }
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
    std::span<const ArgSpec> specs;
    const char* args;
    const char* error;
  };
  const Texts cases[] = {
      {"start_tunnel", kStartTunnel,
       R"({"id":"i","domain":"d","authtoken":"t","subdomain":"s","localPort":99999})",
       "некорректный аргумент localPort команды start_tunnel: 99999 вне диапазона 0–65535"},
      {"stop_tunnel", kStopTunnel, R"({})",
       "некорректный аргумент id команды stop_tunnel: не передан"},
      {"stop_tunnel", kStopTunnel, R"({"id":null})",
       "некорректный аргумент id команды stop_tunnel: ожидается строка, передано: null"},
      {"resize_window", kResize, R"({"height":612.0})",
       "некорректный аргумент height команды resize_window: ожидается целое число, передано: "
       "число с дробной частью или порядком"},
      {"start_share", kShare, R"({"paths":["/a",1],"subdomain":"s"})",
       "некорректный аргумент paths команды start_share: элемент 1: ожидается строка, передано: "
       "целое число"},
      {"stop_tunnel", kStopTunnel, R"([])",
       "некорректные аргументы команды stop_tunnel: ожидается объект, передано: массив"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_args(c.command, c.specs, Json::parse(c.args));
    ASSERT_FALSE(decoded.has_value()) << c.args;
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(DecodeArgs, TypedValuesComeThroughUnchanged) {
  auto a = decode_args("start_tunnel", kStartTunnel,
                       Json::parse(R"({"localPort":65535,"subdomain":"demo","authtoken":"",
                                      "domain":"ex.com","id":" id\n"})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->text("id"), " id\n");
  EXPECT_EQ(a->text("authtoken"), "");
  EXPECT_EQ(a->integer("localPort"), 65535);

  auto b = decode_args("resize_window", kResize, Json::parse(R"({"height":4294967295})"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->integer("height"), 4294967295);

  auto s =
      decode_args("start_share", kShare, Json::parse(R"({"paths":["/x","/у"],"subdomain":"s"})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->texts("paths"), (std::vector<std::string>{"/x", "/у"}));

  auto e = decode_args("set_file_browser", kBrowse, Json::parse(R"({"enabled":true})"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->boolean("enabled"));
}

TEST(DecodeArgs, ArgumentsMustBeAnObject) {
  for (const char* text : {"null", "[]", "\"id\"", "3"}) {
    auto a = decode_args("stop_tunnel", kStopTunnel, Json::parse(text));
    ASSERT_FALSE(a) << text;
    EXPECT_NE(a.error().find("stop_tunnel"), std::string::npos);
  }
  // A command without arguments takes any object.
  EXPECT_TRUE(decode_args("list_shares", {}, Json::parse(R"({"x":1})")));
}

TEST(DecodeArgsDeathTest, ReadingAnUndeclaredKeyIsAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto a = decode_args("stop_tunnel", kStopTunnel, Json::parse(R"({"id":"x"})"));
  ASSERT_TRUE(a);
  EXPECT_DEATH(a->text("other"), "not declared");
  EXPECT_DEATH(a->integer("id"), "read as integer");
}

}  // namespace
}  // namespace oxlet
