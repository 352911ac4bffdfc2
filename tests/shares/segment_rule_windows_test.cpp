// The Windows rule, built here from its platform file alone so that it stays
// right while no Windows build runs.
#include "shares/segment_rule.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace oxlet {
namespace {

TEST(WindowsSegmentRule, RefusesTraversalControlAndDeviceNames) {
  using namespace std::string_view_literals;
  const std::string_view refused[] = {
      "",
      ".",
      "..",
      "a/b",
      "a:b",
      "a\\b",
      "a\0b"sv,
      "tab\there",
      "\x1f",
      "name.",
      "name ",
      "con",
      "CON",
      "Aux",
      "nul",
      "prn.txt",
      "con.txt",
      "com1",
      "COM9.log",
      "lpt1",
      "aux.c",
      "nul.txt",
      "12:30 notes.txt",
      "Lpt5.tar.gz",
  };
  const std::string_view accepted[] = {
      "a",     "Документ.txt", "a b",         ".hidden", "...a",    "con1",      "com0",
      "com10", "lpt",          "console.txt", "x.con",   "del\x7f", "Thumbs.db",
  };
  for (auto name : refused) EXPECT_FALSE(is_valid_segment(name)) << name;
  for (auto name : accepted) EXPECT_TRUE(is_valid_segment(name)) << name;
}

}  // namespace
}  // namespace oxlet
