/*
 * Checks that to_valid_utf8 keeps valid text, puts U+FFFD in place of bad bytes, and agrees with
 * is_valid_utf8.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oxlet {
namespace {

TEST(Utf8, LossyDecodingReplacesEachBadSubsequence) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  // The literal is split after \xff because the b would otherwise be read as another hex digit.
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"Привет", "Привет"},
      {"a\xff"
       "b",
       "a" + R + "b"},
      {"\xC3", R},  // truncated at the end
      {"\xE2\x82"
       "x",
       R + "x"},                            // truncated sequence: one replacement
      {"\xED\xA0\x80", R + R + R},          // surrogate: each byte
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
    // Input counts as valid exactly when decoding leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace oxlet
