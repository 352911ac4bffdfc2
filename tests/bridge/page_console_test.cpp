// The lines the window writes for the page's console messages.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/page_console.hpp"

namespace oxlet {
namespace {

TEST(ConsoleLine, ErrorsAndWarningsWithTheirSource) {
  struct Case {
    const char* posted;
    std::optional<std::string> line;
  } cases[] = {
      {R"({"level":"error","text":"list_shares failed: нет","source":"main.js:829"})",
       "oxlet: page error: main.js:829: list_shares failed: нет\n"},
      {R"({"level":"warn","text":"slow","source":"window-height.js:3"})",
       "oxlet: page warning: window-height.js:3: slow\n"},
      {R"({"level":"error","text":"could not load oxlet://localhost/x.png","source":""})",
       "oxlet: page error: could not load oxlet://localhost/x.png\n"},
      {R"({"level":"error","text":"no source"})", "oxlet: page error: no source\n"},
      // A message cannot forge further lines.
      {R"({"level":"error","text":"one\ntwo\r\u0000three\u001b[31m","source":"a.js:1\n"})",
       "oxlet: page error: a.js:1 : one two  three [31m\n"},
      // Only what the script sends.
      {R"({"level":"log","text":"x","source":""})", std::nullopt},
      {R"({"level":"error","text":5})", std::nullopt},
      {R"({"level":"error","text":"x","source":7})", std::nullopt},
      {R"({"text":"x"})", std::nullopt},
      {R"(["error","x"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(console_line(c.posted), c.line) << c.posted;
}

TEST(ConsoleLine, LongTextIsCutWholeCharactersAndValidUtf8) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "ж";  // two bytes each
  auto line = console_line(R"({"level":"error","text":")" + text + "\xff" + R"("})");
  // The invalid byte never reaches JSON parsing as text: the message is refused.
  EXPECT_EQ(line, std::nullopt);
  line = console_line(R"({"level":"error","text":")" + text + R"(","source":"main.js:1"})");
  ASSERT_TRUE(line);
  EXPECT_LE(line->size(), kConsoleLineMax);
  EXPECT_EQ(line->back(), '\n');
  const std::string body = line->substr(0, line->size() - 1);
  EXPECT_TRUE(body.starts_with("oxlet: page error: main.js:1: жж"));
  // Cut between characters, never inside one.
  EXPECT_EQ(body.substr(body.size() - 2), "ж");
}

}  // namespace
}  // namespace oxlet
