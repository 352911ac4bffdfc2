/*
 * Checks that text arriving in arbitrary pieces comes out as whole lines, with overlong ones cut
 * at a limit.
 */
#include "process/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace oxlet {
namespace {

TEST(LineSplitter, CutsLinesAndBoundsMemory) {
  struct Case {
    const char* what;
    std::vector<std::string> feeds;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"plain", {"a\nbb\n"}, {"a", "bb"}},
      {"split across reads", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"crlf", {"a\r\n\r\n"}, {"a", ""}},
      {"last line without end", {"a\nb"}, {"a", "b"}},
      {"cut at the limit", {"0123456789x\n"}, {"01234", "56789", "x"}},
      {"exactly the limit", {"01234\n"}, {"01234"}},
      {"exactly the limit over two reads", {"01234", "\n"}, {"01234"}},
      {"long without line end", {"012", "3456", "789012"}, {"01234", "56789", "012"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With a limit of 5, "012", "3456" and "789012" make "01234" and "56789" and leave "012" over.
    // A line end right after a full piece adds no empty line.
    LineSplitter s(5);
    std::vector<std::string> got;
    auto on = [&](std::string_view l) { got.emplace_back(l); };
    for (const auto& f : c.feeds) s.feed(f, on);
    // Hands over a last line that had no line end.
    s.finish(on);
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
}  // namespace oxlet
