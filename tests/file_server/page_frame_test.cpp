#include "file_server/page_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "page_frame_expected.hpp"

namespace oxlet {
namespace {

using namespace expected_frame;

// Dashes written as escapes so a look-alike character in the code cannot pass.
#define EM "\u2014"

TEST(PageFrame, PiecesHaveTheirExactBytes) {
  EXPECT_EQ(kPageHead.size(), 134u);
  EXPECT_EQ(kPageStyle.size(), 985u);
  EXPECT_EQ(kPageHead, kExpectedHead);
  EXPECT_EQ(kPageStyle, kExpectedStyle);
  EXPECT_EQ(kContentSecurityPolicy, kExpectedCsp);
}

TEST(HtmlEscape, ReplacesTheFiveCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&#39;"},
      {"a&amp;b", "a&amp;amp;b"},  // already escaped text is escaped again
      {"<a href='x'>\"Отчёт\" & план.pdf</a>",
       "&lt;a href=&#39;x&#39;&gt;&quot;Отчёт&quot; &amp; план.pdf&lt;/a&gt;"},
      {"Ёж " EM " «ok» \xF0\x9F\x93\x81 tab\there", "Ёж " EM " «ok» \xF0\x9F\x93\x81 tab\there"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(html_escape(in), out) << in;
}

}  // namespace
}  // namespace oxlet
