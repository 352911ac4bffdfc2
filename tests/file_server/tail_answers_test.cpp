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
  EXPECT_TRUE(tails.close(stolen, true));
  EXPECT_FALSE(tails.close(slow, true));
  EXPECT_TRUE(tails.close(other_version, true));
  EXPECT_TRUE(tails.close(same_start, true));

  // One after the other, each is a download of its own: fetching the end of
  // a file one had whole is downloading it again.
  auto whole = tails.open("\"v1\"", 0);
  EXPECT_TRUE(tails.close(whole, true));
  auto resumed = tails.open("\"v1\"", 1000);
  auto whole_again = tails.open("\"v1\"", 0);
  EXPECT_TRUE(tails.close(resumed, true));
  EXPECT_TRUE(tails.close(whole_again, true));
}

// Whichever of the two its client takes first counts, and only it: a client
// that drops the later answer once the earlier one brought the end (or the
// other way round) still downloaded once.
TEST(TailAnswers, TheFirstTakenOfASplitDownloadCountsWhicheverItIs) {
  const TailAnswers tails;
  struct Case {
    const char* name;
    bool slow_first;  // the earlier answer is closed first
    bool slow_taken;
    bool stolen_taken;
    bool slow_counts;
    bool stolen_counts;
  };
  for (const Case& c :
       {Case{"the earlier taken, the later dropped", true, true, false, true, false},
        Case{"the later dropped first, the earlier taken", false, true, false, true, false},
        Case{"both taken, the earlier first", true, true, true, true, false},
        Case{"both dropped", true, false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    auto slow = tails.open("\"v1\"", 3'145'728);
    auto stolen = tails.open("\"v1\"", 5'242'880);
    if (c.slow_first) {
      EXPECT_EQ(tails.close(slow, c.slow_taken), c.slow_counts);
      EXPECT_EQ(tails.close(stolen, c.stolen_taken), c.stolen_counts);
    } else {
      EXPECT_EQ(tails.close(stolen, c.stolen_taken), c.stolen_counts);
      EXPECT_EQ(tails.close(slow, c.slow_taken), c.slow_counts);
    }
  }
}

}  // namespace
}  // namespace oxlet
