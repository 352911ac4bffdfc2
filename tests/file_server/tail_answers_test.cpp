// One count for a download whose end two answers brought at once.

#include "file_server/tail_answers.hpp"

#include <gtest/gtest.h>

namespace oxlet {
namespace {

TEST(TailAnswers, ALaterAnswerInsideAnEarlierOneOutSupersedesIt) {
  const TailAnswers tails;
  // aria2 gives the end of a slow range to another connection.
  auto slow = tails.open("\"v1\"", 3'145'728);
  auto stolen = tails.open("\"v1\"", 5'242'880);
  // Not of the same version, or not inside: nothing to do with them.
  auto other_version = tails.open("\"v2\"", 0);
  auto same_start = tails.open("\"v1\"", 5'242'880);
  EXPECT_TRUE(tails.close(stolen));
  EXPECT_FALSE(tails.close(slow));
  EXPECT_TRUE(tails.close(other_version));
  EXPECT_TRUE(tails.close(same_start));

  // One after the other, each is a download of its own: fetching the end of
  // a file one had whole is downloading it again.
  auto whole = tails.open("\"v1\"", 0);
  EXPECT_TRUE(tails.close(whole));
  auto resumed = tails.open("\"v1\"", 1000);
  auto whole_again = tails.open("\"v1\"", 0);
  EXPECT_TRUE(tails.close(resumed));
  EXPECT_TRUE(tails.close(whole_again));
}

}  // namespace
}  // namespace oxlet
