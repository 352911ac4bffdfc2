/*
 * Checks that failures nobody catches end the process with their message on stderr. Each
 * EXPECT_DEATH block runs in a child process, and its pattern is matched against what that child
 * wrote before dying. The failures start in a direct call, a coroutine, a pool job and a plain
 * thread.
 */
#include "base/fault.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"

namespace oxlet {
namespace {

namespace asio = boost::asio;

class FaultDeathTest : public ::testing::Test {
 protected:
  // The child re-executes the test binary instead of continuing from a bare fork, which matters
  // because these blocks start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FaultDeathTest, FatalWritesTheMessageAndAborts) {
  EXPECT_DEATH(fatal("broken invariant"), "oxlet: internal fault: broken invariant");
}

// Every way an unexpected failure can surface ends the process with a message.
TEST_F(FaultDeathTest, ThrowingCoroutineAborts) {
  EXPECT_DEATH(
      {
        install_fault_handlers();
        Runtime rt(2);
        rt.spawn([]() -> asio::awaitable<void> {
          throw std::runtime_error("thrown in a task");
          co_return;
        });
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "internal fault: thrown in a task");
}

TEST_F(FaultDeathTest, ThrowingBlockingJobAborts) {
  // The sleep gives the job time to run; a child that outlives the block fails the test.
  EXPECT_DEATH(
      {
        BlockingPool pool;
        pool.post([] { throw std::runtime_error("thrown in a blocking job"); });
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "internal fault: thrown in a blocking job");
}

TEST_F(FaultDeathTest, ExceptionEscapingAThreadAborts) {
  EXPECT_DEATH(
      {
        install_fault_handlers();
        std::thread([] { throw std::logic_error("escaped a thread"); }).join();
      },
      "internal fault: escaped a thread");
}

}  // namespace
}  // namespace oxlet
