#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace asio = boost::asio;

// Many coroutines on a multi-threaded pool, each suspending while it holds the
// lock: never two inside at once, and waiters get the lock in arrival order.
TEST(AsyncMutex, SerialisesHoldersAcrossSuspensionsInArrivalOrder) {
  Runtime rt(4);
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::mutex order_mutex;
  std::vector<int> order;

  // Take the lock first so every later coroutine has to queue.
  std::atomic<bool> release{false};
  rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    while (!release) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  ASSERT_TRUE(test::wait_for([&] { return m.is_locked(); }));

  constexpr int kTasks = 50;
  std::atomic<int> queued{0};
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&, i]() -> asio::awaitable<void> {
      ++queued;
      auto g = co_await m.lock();
      if (++inside != 1) ++overlaps;
      {
        std::lock_guard l(order_mutex);
        order.push_back(i);
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
      ++done;
    });
    // Let each one reach the queue before the next is spawned.
    ASSERT_TRUE(test::wait_for([&] { return queued == i + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  release = true;
  ASSERT_TRUE(test::wait_for([&] { return done == kTasks; }));
  EXPECT_EQ(overlaps, 0);
  std::vector<int> expected(kTasks);
  for (int i = 0; i < kTasks; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(test::wait_for([&] { return !m.is_locked(); }));
}

}  // namespace
}  // namespace oxlet
