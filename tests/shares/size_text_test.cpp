/*
 * Pins the exact text shown for byte counts, from plain numbers up to the largest 64-bit value,
 * and for walk results that may be incomplete.
 */
#include "shares/size_text.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace oxlet {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = KiB * KiB;
constexpr std::uint64_t GiB = MiB * KiB;

TEST(SizeText, ExactCounts) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Rows sit on both sides of each switch: below 10 units one decimal is shown, from 10 on none.
  // The largest value is 2^64 - 1, a hair under 17179869184 * 2^30, so it rounds up to that count.
  const Case cases[] = {
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1075, "1.0 КБ"},    // 1.0498
      {1076, "1.1 КБ"},    // 1.0508
      {1280, "1.2 КБ"},    // 1.25: a tie goes to the even digit
      {1792, "1.8 КБ"},    // 1.75: likewise, upwards
      {10188, "9.9 КБ"},   // 9.949
      {10189, "10.0 КБ"},  // 9.9502: the decimal is chosen before rounding
      {10240, "10 КБ"},
      {10752, "10 КБ"},  // 10.5
      {10753, "11 КБ"},
      {11776, "12 КБ"},      // 11.5
      {1048575, "1024 КБ"},  // 1023.999 is still below one МБ
      {MiB, "1.0 МБ"},
      {MiB * 5 / 4, "1.2 МБ"},
      {GiB * 5 / 2, "2.5 ГБ"},
      {GiB * 1023, "1023 ГБ"},
      {1099511627776, "1024 ГБ"},  // no unit above ГБ
      {std::numeric_limits<std::uint64_t>::max(), "17179869184 ГБ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
  }
}

TEST(SizeText, WalkResults) {
  EXPECT_EQ(size_text(WalkResult{0, true}), "0 Б");
  EXPECT_EQ(size_text(WalkResult{1536, true}), "1.5 КБ");
  // A false second field turns the size into a lower bound, marked "≥"; with zero bytes counted a
  // word replaces the number.
  EXPECT_EQ(size_text(WalkResult{2048, false}), "≥ 2.0 КБ");
  EXPECT_EQ(size_text(WalkResult{5, false}), "≥ 5 Б");
  EXPECT_EQ(size_text(WalkResult{0, false}), "много");
}

}  // namespace
}  // namespace oxlet
