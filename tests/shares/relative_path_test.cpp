/*
 * Checks slash-separated relative paths against fixed tables and single cases: splitting, joining
 * and taking the parent.
 */
#include "shares/relative_path.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace oxlet {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(RelativePath, SplitsKeepingOrDroppingEmptyPieces) {
  struct Case {
    std::string_view relative;
    Pieces all;
    Pieces named;
  };
  // Splitting is tested in two forms: in "/./a/../b" the second drops the empty piece and "." but
  // keeps "..", so nothing is resolved against "a".
  const Case cases[] = {
      {"", {""}, {}},
      {"a", {"a"}, {"a"}},
      {"a/b", {"a", "b"}, {"a", "b"}},
      {"a//b/", {"a", "", "b", ""}, {"a", "b"}},
      {"/./a/../b", {"", ".", "a", "..", "b"}, {"a", "..", "b"}},
      {"Папка/файл 1.txt", {"Папка", "файл 1.txt"}, {"Папка", "файл 1.txt"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_relative(c.relative), c.all) << c.relative;
    EXPECT_EQ(named_segments(c.relative), c.named) << c.relative;
  }
}

TEST(RelativePath, JoinsAndTakesTheParent) {
  EXPECT_EQ(join_relative("", "a"), "a");
  EXPECT_EQ(join_relative("docs/2024", "отчёт.txt"), "docs/2024/отчёт.txt");
  EXPECT_EQ(parent_relative("docs/2024/x"), "docs/2024");
  EXPECT_EQ(parent_relative("docs"), "");
  // The only slash comes first and nothing stands before it, so the parent is empty, just as for
  // "docs".
  EXPECT_EQ(parent_relative("/docs"), "");
  EXPECT_EQ(parent_relative(""), "");
}

}  // namespace
}  // namespace oxlet
