/*
 * Lowercases Latin, Cyrillic and Greek letters while the invalid byte 0xFF passes through
 * unchanged.
 */
#include "base/utf8_lower.hpp"

#include <gtest/gtest.h>

namespace oxlet {
namespace {

TEST(Utf8Lower, LowersEachLetterAndKeepsBytesThatAreNotUtf8) {
  EXPECT_EQ(utf8_lower("ÄÖÜ ПРИВЕТ Σ \xff"), "äöü привет σ \xff");
}

}  // namespace
}  // namespace oxlet
