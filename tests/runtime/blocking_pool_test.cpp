#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace asio = boost::asio;

// A gate that blocked jobs wait on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
};

// Twenty jobs stuck (as ZIP writers on stalled clients are) must not keep a
// new job from running at once.
TEST(BlockingPool, GrowsSoBlockedJobsNeverStarveNewOnes) {
  BlockingPool pool;
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 20; ++i) {
    pool.post([&] {
      ++started;
      gate.wait();
    });
  }
  ASSERT_TRUE(test::wait_for([&] { return started == 20; }));
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_GE(pool.thread_count(), 21u);
  gate.release();
}

// What exit waits on: nothing queued and nothing running, whether the jobs
// were running or still queued when the wait began.
TEST(BlockingPool, WaitIdleWaitsForRunningAndQueuedJobs) {
  BlockingPool pool(1);
  EXPECT_TRUE(pool.wait_idle(std::chrono::milliseconds(0)));
  Gate gate;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    pool.post([&] {
      gate.wait();
      ++finished;
    });
  }
  EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(50)));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate.release();
  });
  EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(finished.load(), 3);
  opener.join();
}

TEST(BlockingPool, QueuesBeyondItsBoundAndRunsEverything) {
  BlockingPool pool(3);
  Gate gate;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      ++started;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(test::wait_for([&] { return started == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started, 3);
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.release();
  EXPECT_TRUE(test::wait_for([&] { return finished == 8; }));
}

TEST(BlockingPool, IdleThreadsRetireAndNewWorkStillRuns) {
  BlockingPool pool(16, std::chrono::milliseconds(30));
  std::atomic<int> n{0};
  for (int i = 0; i < 4; ++i) pool.post([&] { ++n; });
  ASSERT_TRUE(test::wait_for([&] { return n == 4; }));
  EXPECT_TRUE(test::wait_for([&] { return pool.thread_count() == 0; }, std::chrono::seconds(5)));
  pool.post([&] { ++n; });
  EXPECT_TRUE(test::wait_for([&] { return n == 5; }));
}

TEST(BlockingPool, DestructorFinishesQueuedJobs) {
  std::atomic<int> n{0};
  {
    BlockingPool pool(2);
    for (int i = 0; i < 50; ++i) {
      pool.post([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ++n;
      });
    }
  }
  EXPECT_EQ(n, 50);
}

// run() hands the result back on the awaiting coroutine's executor, not on
// the blocking thread.
TEST(BlockingPool, RunResumesOnTheCallersExecutorWithTheResult) {
  Runtime rt(1);
  std::promise<std::tuple<std::string, std::thread::id, std::thread::id, std::thread::id>> out;
  asio::co_spawn(
      rt.io(),
      [&]() -> asio::awaitable<void> {
        auto before = std::this_thread::get_id();
        std::thread::id worker;
        std::string s = co_await rt.blocking().run([&] {
          worker = std::this_thread::get_id();
          return std::string("measured");
        });
        co_await rt.blocking().run([] {});
        out.set_value({s, before, worker, std::this_thread::get_id()});
      },
      abort_on_exception{});
  auto [s, before, worker, after] = out.get_future().get();
  EXPECT_EQ(s, "measured");
  EXPECT_NE(worker, before);
  EXPECT_EQ(after, before);  // one task thread: resumed where it started
}

// The send pool's threads give way to the task pool's: a few nice steps
// lower, and only they.
TEST(BlockingPool, ThreadsOfALowerPoolRunBelowTheThreadThatStartedThem) {
  const auto nice_here = [] {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    EXPECT_EQ(errno, 0);
    return nice;
  };
  const int mine = nice_here();
  if (mine > 19 - 3) GTEST_SKIP() << "already at nice " << mine;
  BlockingPool lower(2, BlockingPool::kDefaultKeepAlive, "lower", 3);
  BlockingPool plain(2);
  std::promise<int> lower_nice, plain_nice;
  lower.post([&] { lower_nice.set_value(nice_here()); });
  plain.post([&] { plain_nice.set_value(nice_here()); });
  EXPECT_EQ(lower_nice.get_future().get(), mine + 3);
  EXPECT_EQ(plain_nice.get_future().get(), mine);
  EXPECT_EQ(nice_here(), mine);  // the caller keeps its own

  Runtime rt(1);
  std::promise<int> send_nice;
  rt.sends().post([&] { send_nice.set_value(nice_here()); });
  EXPECT_GT(send_nice.get_future().get(), mine);
}

}  // namespace
}  // namespace oxlet
