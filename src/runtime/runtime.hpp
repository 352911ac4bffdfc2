#pragma once
// The runtime every asynchronous part of oxlet runs on: a task pool (one
// multi-threaded io_context) for commands, watchers and the file server, a
// blocking pool for the file server's file-system work and ZIP writers, and a
// small command pool for the window's own blocking work, one thread for the
// commands that run in order, and the threads that send large file bodies.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "runtime/blocking_pool.hpp"

namespace oxlet {

class Runtime {
 public:
  // `task_threads` 0 means one per core, at least two.
  explicit Runtime(unsigned task_threads = 0,
                   size_t blocking_max_threads = BlockingPool::kDefaultMaxThreads);
  // Stops the task pool and joins its threads, then the blocking pool's.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return blocking_; }
  // The window's own blocking work (the folder walks of list_shares, the
  // checks of start_share and the pickers, writing a tunnel's configuration):
  // a few threads apart from the file server's, so that however many archive
  // writers, scans and listings hold the blocking pool, the window's commands
  // never queue behind them.
  BlockingPool& commands() { return commands_; }
  // One thread for the commands that must take effect in the order they
  // arrive and may wait long (the saved session token, kept in the desktop's
  // secret store, which may wait on the user to unlock it): each runs after
  // the one before has ended, off the window's thread.
  BlockingPool& in_order() { return in_order_; }
  // The file server's sends of large bodies: a thread per core, each a few
  // nice steps below the task pool, so that a small request beside big
  // downloads finds a core at once, while the downloads take what is left.
  BlockingPool& sends() { return sends_; }

  // Waits, at most `within`, until no blocking pool has a job queued or
  // running; true when all came to rest.
  bool wait_blocking_idle(std::chrono::milliseconds within);

  // Starts `task` on the task pool. An exception escaping it is an internal
  // fault and aborts the process; nothing ever vanishes silently.
  template <class Awaitable>
  void spawn(Awaitable&& task) {
    boost::asio::co_spawn(io_, std::forward<Awaitable>(task), abort_on_exception{});
  }

  // Ends the task pool: pending work is abandoned, threads are joined.
  // Idempotent; called by the destructor.
  void stop();

 private:
  static constexpr size_t kCommandThreads = 4;
  static constexpr int kSendPriorityStep = 10;

  // The io_context outlives the pools: their destructors wait for jobs that
  // end by posting their completion to it.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  BlockingPool commands_{kCommandThreads, BlockingPool::kDefaultKeepAlive, "command-pool"};
  BlockingPool in_order_{1, BlockingPool::kDefaultKeepAlive, "in-order"};
  BlockingPool sends_{std::max(2u, std::thread::hardware_concurrency()),
                      BlockingPool::kDefaultKeepAlive, "send-pool", kSendPriorityStep};
  std::vector<std::thread> threads_;
};

}  // namespace oxlet
