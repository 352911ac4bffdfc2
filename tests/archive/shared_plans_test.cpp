#include "archive/shared_plans.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace oxlet {
namespace {

ArchivePlan plan_of(std::string name, std::int64_t size) {
  ArchiveRecord record;
  record.archive_name = std::move(name);
  record.path = record.archive_name;
  record.identity.size = size;
  return {record};
}

// Downloads of the same archive at the same time hold one plan; a plan that
// differs in anything is never handed out for another, whatever its key; a
// plan nobody holds is not kept.
TEST(SharedPlans, EqualPlansInUseAreSharedAndOnlyThey) {
  SharedPlans plans;
  auto first = plans.share("tag", plan_of("a.txt", 3));
  auto second = plans.share("tag", plan_of("a.txt", 3));
  EXPECT_EQ(first, second);
  EXPECT_EQ(plans.size(), 1u);

  auto changed = plans.share("tag", plan_of("a.txt", 4));
  EXPECT_NE(changed, first);
  EXPECT_EQ(*changed, plan_of("a.txt", 4));
  auto other_key = plans.share("other", plan_of("a.txt", 3));
  EXPECT_NE(other_key, first);
  EXPECT_EQ(plans.size(), 3u);

  first.reset();
  second.reset();
  EXPECT_EQ(plans.size(), 2u);
  auto again = plans.share("tag", plan_of("a.txt", 3));
  EXPECT_EQ(*again, plan_of("a.txt", 3));
}

}  // namespace
}  // namespace oxlet
