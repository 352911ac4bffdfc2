#include "file_server/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oxlet {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string describe(const RangeDecision& d) {
  if (std::holds_alternative<RangeNone>(d)) return "none";
  if (std::holds_alternative<RangeUnsatisfiable>(d)) return "unsatisfiable";
  const auto& r = std::get<ByteRange>(d);
  return std::to_string(r.first) + "-" + std::to_string(r.last);
}

struct RangeCase {
  std::optional<std::string> value;
  std::uint64_t size;
  RangeDecision expected;
};

const RangeCase kRanges[] = {
    // The single-range forms on a 10-byte file.
    {"bytes=0-0", 10, ByteRange{0, 0}},
    {"bytes=5-", 10, ByteRange{5, 9}},
    {"bytes=5-100", 10, ByteRange{5, 9}},
    {"bytes=5-5", 10, ByteRange{5, 5}},
    {"bytes=0-9", 10, ByteRange{0, 9}},
    {"bytes=-3", 10, ByteRange{7, 9}},
    {"bytes=-100", 10, ByteRange{0, 9}},
    {"bytes=-10", 10, ByteRange{0, 9}},
    {"bytes=+2-4", 10, ByteRange{2, 4}},
    {"bytes=2-+4", 10, ByteRange{2, 4}},
    {"bytes=-+3", 10, ByteRange{7, 9}},
    {"bytes=0002-00000000000000000000000000004", 10, ByteRange{2, 4}},
    // White space around the numbers, Unicode white space included.
    {"bytes= 2 - 4 ", 10, ByteRange{2, 4}},
    {"bytes=\t2\t-\t4\t", 10, ByteRange{2, 4}},
    {"bytes=\u00A02\u3000-\u20284\u0085", 10, ByteRange{2, 4}},
    {"bytes=\u2000\u200A2-", 10, ByteRange{2, 9}},
    {"bytes= - 3", 10, ByteRange{7, 9}},
    // Beyond the end.
    {"bytes=10-", 10, RangeUnsatisfiable{}},
    {"bytes=10-20", 10, RangeUnsatisfiable{}},
    {"bytes=-0", 10, RangeUnsatisfiable{}},
    {"bytes=18446744073709551615-", 10, RangeUnsatisfiable{}},
    // An empty file has no byte to give.
    {"bytes=0-", 0, RangeUnsatisfiable{}},
    {"bytes=0-0", 0, RangeUnsatisfiable{}},
    {"bytes=-5", 0, RangeUnsatisfiable{}},
    {"bytes=5-3", 0, RangeNone{}},
    {"bytes=a-", 0, RangeNone{}},
    // Everything else is the whole file.
    {std::nullopt, 10, RangeNone{}},
    {"", 10, RangeNone{}},
    {"bytes", 10, RangeNone{}},
    {"bytes=", 10, RangeNone{}},
    {"bytes=9-5", 10, RangeNone{}},
    {"bytes=a-", 10, RangeNone{}},
    {"bytes=0-1,3-4", 10, RangeNone{}},
    {"bytes=0-1,", 10, RangeNone{}},
    {"Bytes=0-1", 10, RangeNone{}},
    {"items=0-1", 10, RangeNone{}},
    {" bytes=0-1", 10, RangeNone{}},
    {"bytes =0-1", 10, RangeNone{}},
    {"bytes=5", 10, RangeNone{}},
    {"bytes=-", 10, RangeNone{}},
    {"bytes= - ", 10, RangeNone{}},
    {"bytes=--1", 10, RangeNone{}},
    {"bytes=1--2", 10, RangeNone{}},
    {"bytes=+-3", 10, RangeNone{}},
    {"bytes=++1-2", 10, RangeNone{}},
    {"bytes=1 2-3", 10, RangeNone{}},
    {"bytes=0x1-2", 10, RangeNone{}},
    {"bytes=1.0-2", 10, RangeNone{}},
    {"bytes=\xD9\xA1-2", 10, RangeNone{}},  // an Arabic-Indic digit one
    {"bytes=\u200B1-2", 10, RangeNone{}},   // zero-width space is no white space
    {"bytes=\xC2\x31-2", 10, RangeNone{}},  // a lone lead byte before the 1: not UTF-8
    // Numbers beyond 64 bits are invalid, not clamped.
    {"bytes=18446744073709551616-", 10, RangeNone{}},
    {"bytes=0-18446744073709551616", 10, RangeNone{}},
    {"bytes=-18446744073709551616", 10, RangeNone{}},
    {"bytes=-99999999999999999999999", 10, RangeNone{}},
    // The largest sizes do not overflow.
    {"bytes=-18446744073709551615", 10, ByteRange{0, 9}},
    {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
    {"bytes=-1", kMax, ByteRange{kMax - 1, kMax - 1}},
    {"bytes=0-", kMax, ByteRange{0, kMax - 1}},
    {"bytes=18446744073709551614-", kMax, ByteRange{kMax - 1, kMax - 1}},
    {"bytes=18446744073709551615-", kMax, RangeUnsatisfiable{}},
};

TEST(ParseRange, Cases) {
  for (const auto& c : kRanges) {
    SCOPED_TRACE(c.value.value_or("(no header)") + " on " + std::to_string(c.size));
    const std::optional<std::string_view> value =
        c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(describe(parse_range(value, c.size)), describe(c.expected));
  }
}

// A header as it arrived: anything but visible ASCII, spaces and tabs makes
// it count as absent, the white space that parse_range would trim included.
TEST(ParseRange, HeaderWithInvisibleBytesCountsAsAbsent) {
  const std::pair<std::string_view, RangeDecision> cases[] = {
      {"bytes=2-4", ByteRange{2, 4}},
      {"bytes=\t2 - 4\t", ByteRange{2, 4}},
      {"bytes=10-", RangeUnsatisfiable{}},
      {"bytes=2-4\r", RangeNone{}},
      {"bytes=\x01"
       "2-4",
       RangeNone{}},
      {"bytes=\xC2\xA0"
       "2-4",
       RangeNone{}},
      {"bytes=10-\x7F", RangeNone{}},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(describe(parse_range_header(value, 10)), describe(expected)) << value;
  }
  EXPECT_EQ(describe(parse_range_header(std::nullopt, 10)), describe(RangeNone{}));
}

// The one decision of files and archives, for a 10-byte download with and
// without a modification date: its status, every header in order, and the
// bytes its body is to carry.
TEST(RangedAnswer, DecidesStatusHeadersAndBytes) {
  constexpr std::time_t kSunday = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string etag = R"("0123456789abcdef")";
  const std::string sunday = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string monday = "Mon, 07 Nov 1994 08:49:37 GMT";
  struct Case {
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    bool dated;  // a file has a Last-Modified; an archive has none
    unsigned status;
    std::string content_range;  // 206 and 416 only
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    bool holds_last_byte = false;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, 200, "", 0, 10, true},
      {std::nullopt, std::nullopt, false, 200, "", 0, 10, true},
      {"bytes=2-4", std::nullopt, true, 206, "bytes 2-4/10", 2, 3, false},
      {"bytes=-3", std::nullopt, false, 206, "bytes 7-9/10", 7, 3, true},
      {"bytes=10-", std::nullopt, true, 416, "bytes */10"},
      {"bytes=10-", std::nullopt, false, 416, "bytes */10"},
      // If-Range: the same entity tag, or the same second of a known date.
      {"bytes=2-4", etag, true, 206, "bytes 2-4/10", 2, 3, false},
      {"bytes=2-4", etag, false, 206, "bytes 2-4/10", 2, 3, false},
      {"bytes=10-", etag, false, 416, "bytes */10"},
      {"bytes=2-4", sunday, true, 206, "bytes 2-4/10", 2, 3, false},
      {"bytes=2-4", sunday, false, 200, "", 0, 10, true},
      {"bytes=2-4", monday, true, 200, "", 0, 10, true},
      {"bytes=2-4", "W/" + etag, true, 200, "", 0, 10, true},
      {"bytes=2-4", R"("fedcba9876543210")", false, 200, "", 0, 10, true},
      {"bytes=10-", R"("fedcba9876543210")", false, 200, "", 0, 10, true},
      // A Range header with anything but visible ASCII, spaces and tabs is
      // ignored, even when If-Range holds.
      {"bytes=2-4\r", std::nullopt, false, 200, "", 0, 10, true},
      {"bytes=\xC2\xA0"
       "2-4",
       etag, true, 200, "", 0, 10, true},
      {"bytes=10-\x01", etag, false, 200, "", 0, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("<none>") + " / " + c.if_range.value_or("<none>") +
                 (c.dated ? " / dated" : " / undated"));
    DownloadAsk ask;
    ask.range = c.range;
    ask.if_range = c.if_range;
    const RangedAnswer answer =
        ranged_answer(ask, {.content_type = "application/zip",
                            .name = "a.zip",
                            .etag = etag,
                            .last_modified = c.dated ? std::optional(kSunday) : std::nullopt,
                            .length = 10});
    EXPECT_EQ(answer.response.status, c.status);
    Headers expected;
    if (c.status == 416) {
      expected = {
          {"Content-Range", c.content_range}, {"Accept-Ranges", "bytes"}, {"Content-Length", "0"}};
    } else {
      expected = {{"Content-Type", "application/zip"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"Accept-Ranges", "bytes"},
                  {"Content-Disposition", "attachment; filename=\"a.zip\"; filename*=UTF-8''a.zip"},
                  {"ETag", etag}};
      if (c.dated) expected.emplace_back("Last-Modified", sunday);
      expected.emplace_back("Cache-Control", "no-cache");
      if (c.status == 206) expected.emplace_back("Content-Range", c.content_range);
      expected.emplace_back("Content-Length", std::to_string(c.length));
      EXPECT_EQ(answer.first, c.first);
      EXPECT_EQ(answer.length, c.length);
      EXPECT_EQ(answer.holds_last_byte, c.holds_last_byte);
    }
    EXPECT_EQ(answer.response.headers, expected);
  }
}

}  // namespace
}  // namespace oxlet
