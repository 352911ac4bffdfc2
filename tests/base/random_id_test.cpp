/*
 * Checks base64url on fixed bytes and new_random_id on a hundred distinct results of 22
 * characters.
 */
#include "base/random_id.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace oxlet {
namespace {

TEST(RandomId, UrlSafeBase64Of16Bytes) {
  const unsigned char zeros[16] = {};
  EXPECT_EQ(base64url(zeros, 16), "AAAAAAAAAAAAAAAAAAAAAA");
  // The 24 bits split into 62, 63, 62, 63, hence "-_-_". Shorter input is zero-filled without
  // padding: one byte gives 62, 48, "-w".
  const unsigned char ff[3] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64url(ff, 3), "-_-_");
  EXPECT_EQ(base64url(ff, 2), "-_8");
  EXPECT_EQ(base64url(ff, 1), "-w");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = new_random_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("[A-Za-z0-9_-]{22}"))) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace oxlet
