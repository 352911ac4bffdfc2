/*
 * Checks the validators a file server compares when a client resumes a download: If-Range
 * matching, HTTP dates and entity tags. The If-Range and date cases are tables, each run by one
 * loop that prints the failing row's text. The tests also join the pieces: a date the server
 * writes must parse back to the same second and then match as an If-Range value. Tags are checked
 * from the plain 64-bit value up to a file's stat fields. The tests share constants only, so their
 * order does not matter.
 */
#include "file_server/validators.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "file_server/http_head.hpp"

namespace oxlet {
namespace {

constexpr std::time_t kSunday = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// One If-Range value held against a file's current tag and modification time. An empty
// last_modified rules out a match by date, but a tag can still match, as the second row shows.
struct IfRangeCase {
  std::string_view if_range;
  std::string_view etag;
  std::optional<std::time_t> last_modified;
  bool matches;
};

// The second row has a space before the tag and a tab after it, which are to be ignored. Inside
// the value everything counts: quotes, letter case, and a list of tags is not searched for a
// match.
const IfRangeCase kIfRange[] = {
    // Entity tags: strong comparison, exact bytes.
    {R"("0123456789abcdef")", R"("0123456789abcdef")", kSunday, true},
    {R"( "0123456789abcdef"	)", R"("0123456789abcdef")", std::nullopt, true},
    {R"("0123456789abcdee")", R"("0123456789abcdef")", kSunday, false},
    {R"("0123456789ABCDEF")", R"("0123456789abcdef")", kSunday, false},
    {R"(0123456789abcdef)", R"("0123456789abcdef")", kSunday, false},
    {R"("0123456789abcdef)", R"("0123456789abcdef")", kSunday, false},
    {R"("0123456789abcdef", "x")", R"("0123456789abcdef")", kSunday, false},
    {R"("")", R"("")", kSunday, true},
    // A weak tag never matches, on either side.
    {R"(W/"0123456789abcdef")", R"("0123456789abcdef")", kSunday, false},
    {R"(W/"0123456789abcdef")", R"(W/"0123456789abcdef")", kSunday, false},
    {R"("0123456789abcdef")", R"(W/"0123456789abcdef")", kSunday, false},
    // Dates: the very second of Last-Modified.
    {"Sun, 06 Nov 1994 08:49:37 GMT", R"("x")", kSunday, true},
    {"Sun, 06 Nov 1994 08:49:38 GMT", R"("x")", kSunday, false},
    {"Sun, 06 Nov 1994 08:49:36 GMT", R"("x")", kSunday, false},
    {"Sun, 06 Nov 1994 08:49:37 GMT", R"("x")", std::nullopt, false},
    {"Mon, 06 Nov 1994 08:49:37 GMT", R"("x")", kSunday, false},  // wrong weekday
    {"sun, 06 nov 1994 08:49:37 GMT", R"("x")", kSunday, false},
    {"Sun, 06 Nov 1994 08:49:37 UTC", R"("x")", kSunday, false},
    // The obsolete forms and other text are no validator of ours.
    {"Sunday, 06-Nov-94 08:49:37 GMT", R"("x")", kSunday, false},
    {"Sun Nov  6 08:49:37 1994", R"("x")", kSunday, false},
    {"", R"("x")", kSunday, false},
    {"784111777", R"("x")", kSunday, false},
};

TEST(IfRange, MatchesAsHttpSays) {
  for (const auto& c : kIfRange) {
    EXPECT_EQ(if_range_matches(c.if_range, c.etag, c.last_modified), c.matches)
        << "If-Range: " << c.if_range << " against " << c.etag;
  }
}

struct DateCase {
  std::string_view text;
  std::optional<std::time_t> when;
};

// A refused date is nullopt and not -1, because -1 is a real result here: the second before 1970.
// 2147483648 is one more than a signed 32-bit integer holds, so narrowing the seconds would fail
// that row. The rows for 29 Feb and 31 Apr 2001 carry the weekday of the day they would roll over
// to (1 March was a Thursday, 1 May a Tuesday), so a weekday check alone would let them through.
const DateCase kDates[] = {
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Sun, 06 Nov 1994 08:49:37 GMT", kSunday},
    {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
    {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
    {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
    {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
    {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},  // not a leap year
    {"Tue, 31 Apr 2001 00:00:00 GMT", std::nullopt},
    {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
    {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
    {"Sun, 06 Nov 1994 08:4a:37 GMT", std::nullopt},
    {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
};

TEST(HttpDate, ParsesThePreferredFormOnly) {
  for (const auto& c : kDates) {
    EXPECT_EQ(parse_http_date(c.text), c.when) << c.text;
  }
}

TEST(HttpDate, ReadsBackWhatTheServerWrites) {
  // 951782400 starts 29 Feb 2000, 1798761599 is the last second of 2026 and 4102444800 starts
  // 2100, so leap day, year end and a time beyond signed 32 bits are all covered.
  for (std::time_t when : {std::time_t{0}, kSunday, std::time_t{951782400}, std::time_t{1798761599},
                           std::time_t{4102444800}, std::time_t{1766000000}}) {
    EXPECT_EQ(parse_http_date(http_date(when)), when) << http_date(when);
    // The tag passed here differs from the date text, so only the date can bring the match.
    EXPECT_TRUE(if_range_matches(http_date(when), "\"x\"", when));
  }
}

TEST(StrongEtag, IsSixteenHexDigitsInQuotes) {
  // Leading zeros stay, so a small value gives a tag as long as a large one.
  EXPECT_EQ(strong_etag(0), R"("0000000000000000")");
  EXPECT_EQ(strong_etag(0xfedcba9876543210ULL), R"("fedcba9876543210")");
  EXPECT_EQ(strong_etag(~0ULL), R"("ffffffffffffffff")");
}

TEST(TagHash, TextsAreDelimited) {
  // Joined without a boundary, both chains would hash the same bytes, "abc".
  EXPECT_NE(TagHash().add("ab").add("c").value(), TagHash().add("a").add("bc").value());
  // Adding an empty text must still change the hash, or a missing part and an empty one would look
  // alike.
  EXPECT_NE(TagHash().add("").value(), TagHash().value());
  EXPECT_EQ(TagHash().add("name").add(7).value(), TagHash().add("name").add(7).value());
  EXPECT_NE(TagHash().add(1).add(2).value(), TagHash().add(2).add(1).value());
}

TEST(FileEtag, ChangesWithEveryPartOfTheIdentity) {
  struct stat base {};
  base.st_dev = 2049;
  base.st_ino = 131;
  base.st_size = 1000;
  base.st_mtim = {1766000000, 123456789};
  // Holds every tag seen so far. `changed` returns true only when its tag was new to the set, so
  // each edit must differ from the base and from all earlier edits.
  std::set<std::string> tags = {file_etag(base)};
  EXPECT_EQ(file_etag(base), *tags.begin());
  auto changed = [&](auto edit) {
    struct stat other = base;
    edit(other);
    return tags.insert(file_etag(other)).second;
  };
  EXPECT_TRUE(changed([](struct stat& s) { s.st_dev = 2050; }));
  EXPECT_TRUE(changed([](struct stat& s) { s.st_ino = 132; }));
  EXPECT_TRUE(changed([](struct stat& s) { s.st_size = 1001; }));
  EXPECT_TRUE(changed([](struct stat& s) { s.st_mtim.tv_sec += 1; }));
  // Two writes within one second may differ in the nanoseconds alone.
  EXPECT_TRUE(changed([](struct stat& s) { s.st_mtim.tv_nsec += 1; }));
  // Times that only the change time moves, or the access time, leave it.
  EXPECT_FALSE(changed([](struct stat& s) { s.st_atim = {1, 1}; }));
  for (const auto& tag : tags) {
    // Sixteen hex digits and two quotes.
    EXPECT_EQ(tag.size(), 18u);
    EXPECT_TRUE(tag.front() == '"' && tag.back() == '"');
  }
}

}  // namespace
}  // namespace oxlet
