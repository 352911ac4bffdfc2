/*
 * Checks a counter of writer places whose slots give their place back when they go. One test
 * follows a slot through moving, assignment and destruction on a single thread; the other lets
 * eight threads compete for three places.
 */
#include "file_server/writer_slots.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace oxlet {
namespace {

TEST(WriterSlots, TakenUpToTheCapAndGivenBackHoweverTheSlotGoes) {
  WriterSlots slots(2);
  std::optional<WriterSlots::Slot> a = slots.try_take();
  std::optional<WriterSlots::Slot> b = slots.try_take();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(slots.try_take());
  EXPECT_EQ(slots.in_use(), 2u);

  // Moved on (as into a writer's job): still one place, given back once.
  WriterSlots::Slot moved = std::move(*a);
  // Destroys the moved-from slot, which must give nothing back: its place now belongs to `moved`.
  a.reset();
  EXPECT_EQ(slots.in_use(), 2u);
  EXPECT_FALSE(slots.try_take());

  // Assigned over: the place it held is given back.
  std::optional<WriterSlots::Slot> c;
  b.reset();
  c = slots.try_take();
  ASSERT_TRUE(c);
  // Two places are in use before this line, one in `moved` and one in `c`. The assignment frees
  // the first and carries the second over, which leaves one.
  moved = std::move(*c);
  EXPECT_EQ(slots.in_use(), 1u);

  // A slot may outlive the slots it came from.
  auto owner = std::make_unique<WriterSlots>(1);
  std::optional<WriterSlots::Slot> late = owner->try_take();
  ASSERT_TRUE(late);
  owner.reset();
  late.reset();
}

TEST(WriterSlots, ThreadsTakingAtOnceNeverPassTheCap) {
  constexpr std::size_t kCap = 3;
  WriterSlots slots(kCap);
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> most{0};
  std::atomic<std::size_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::optional<WriterSlots::Slot> slot = slots.try_take();
        if (!slot) continue;
        taken.fetch_add(1);
        // Counted after the take and uncounted before the slot is destroyed, so `holding` never
        // exceeds the places really taken.
        const std::size_t now = holding.fetch_add(1) + 1;
        for (std::size_t seen = most.load();
             now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), kCap);
  // Without a single take the cap check above would pass without testing anything.
  EXPECT_GT(taken.load(), 0u);
  EXPECT_EQ(slots.in_use(), 0u);
}

}  // namespace
}  // namespace oxlet
