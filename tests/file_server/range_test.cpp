#include "file_server/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace oxlet {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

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

}  // namespace
}  // namespace oxlet
