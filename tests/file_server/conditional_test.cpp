/*
 * Checks the decision whether a client's cached copy is still current, and the 304 answer that
 * follows from it. One table feeds header values to the tag comparison alone; a second gives the
 * whole decision a tag, a date and the file's time together, where the tag header outranks the
 * date. The last test builds the 304 itself, with and without a modification time. All three work
 * on the same tag.
 */
#include "file_server/conditional.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "file_server/http_head.hpp"

namespace oxlet {
namespace {

// The double quotes belong to the tag. The tables spell the same text out again, so a change here
// must be made in their rows too.
constexpr std::string_view kTag = R"("0123456789abcdef")";

struct NoneMatchCase {
  std::string_view value;
  bool names;
};

// The row with the control byte is split into two literals because \x takes every hex digit after
// it and would swallow 89abcdef.
const NoneMatchCase kNoneMatch[] = {
    {R"("0123456789abcdef")", true},
    {R"( "0123456789abcdef"	)", true},
    // Weak comparison: W/ on the client's tag changes nothing.
    {R"(W/"0123456789abcdef")", true},
    {R"("x", "0123456789abcdef")", true},
    {R"("x",W/"0123456789abcdef")", true},
    {R"(, ,"0123456789abcdef",)", true},
    {R"("x")", false},
    {R"("0123456789ABCDEF")", false},
    {R"(W/"x", "y")", false},
    {"*", true},
    {" * ", true},
    // Not a list of entity tags: names nothing.
    {R"(*, "0123456789abcdef")", false},
    {R"(0123456789abcdef)", false},
    {R"("0123456789abcdef)", false},
    {R"("0123456789abcdef" "x")", false},
    {R"("0123456789abcdef"x)", false},
    {R"("0123456789abcdef", x)", false},
    {R"(w/"0123456789abcdef")", false},
    {"\"01234567\x01"
     "89abcdef\"",
     false},
    {"", false},
    {",", false},
};

TEST(IfNoneMatch, NamesTheTagByWeakComparison) {
  for (const auto& c : kNoneMatch) {
    EXPECT_EQ(if_none_match_names(c.value, kTag), c.names) << "If-None-Match: " << c.value;
  }
}

TEST(IsNotModified, IfNoneMatchFirstThenTheDate) {
  // An hour back, so that a date 60 seconds after it is still 59 minutes in the past and differs
  // from the future date, which must be ignored.
  const std::time_t modified = std::time(nullptr) - 3600;
  const std::string at = http_date(modified);
  const std::string later = http_date(modified + 60);
  const std::string earlier = http_date(modified - 1);
  const std::string tomorrow = http_date(std::time(nullptr) + 86400);
  // For the two headers nullopt means absent, while an empty string is a header sent without a
  // value.
  struct Case {
    std::optional<std::string> if_none_match;
    std::optional<std::string> if_modified_since;
    std::optional<std::time_t> last_modified;
    bool not_modified;
  };
  // A malformed tag list still shuts the date out: the row with the unclosed quote carries a
  // matching date, yet expects false.
  const Case cases[] = {
      {std::nullopt, std::nullopt, modified, false},
      {std::string(kTag), std::nullopt, modified, true},
      {std::string(kTag), std::nullopt, std::nullopt, true},
      // If-None-Match present: the date is not looked at, either way.
      {std::string(kTag), earlier, modified, true},
      {R"("x")", at, modified, false},
      {R"("0123456789abcdef)", at, modified, false},
      {std::nullopt, at, modified, true},
      {std::nullopt, later, modified, true},
      {std::nullopt, earlier, modified, false},
      // No date to compare with, a date that is none, one still to come.
      {std::nullopt, at, std::nullopt, false},
      {std::nullopt, "Sunday, 06-Nov-94 08:49:37 GMT", modified, false},
      {std::nullopt, "", modified, false},
      {std::nullopt, tomorrow, modified, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_modified({c.if_none_match, c.if_modified_since}, kTag, c.last_modified),
              c.not_modified)
        << c.if_none_match.value_or("<none>") << " / " << c.if_modified_since.value_or("<none>")
        << " / " << (c.last_modified ? http_date(*c.last_modified) : "<none>");
  }
}

TEST(NotModified, CarriesTheValidatorsAndNoLength) {
  // A fixed time, 784111777, lets the expected Last-Modified be written out as text.
  const Response with_date = not_modified(std::string(kTag), 784111777);
  EXPECT_EQ(with_date.status, 304u);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Compares the whole list in order, so an extra header such as Content-Length fails here.
  EXPECT_EQ(with_date.headers, (Headers{{"ETag", std::string(kTag)},
                                        {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                        {"Cache-Control", "no-cache"}}));
  // std::get throws if the body holds something other than a string, which fails the test as well.
  EXPECT_EQ(std::get<std::string>(with_date.body), "");
  EXPECT_FALSE(with_date.when_delivered);
  const Response without = not_modified(std::string(kTag), std::nullopt);
  // With no time known, Last-Modified is left out rather than sent empty.
  EXPECT_EQ(without.headers, (Headers{{"ETag", std::string(kTag)}, {"Cache-Control", "no-cache"}}));
}

}  // namespace
}  // namespace oxlet
