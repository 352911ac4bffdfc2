/*
 * Drives asynchronous work on a fixed set of threads that share one io_context, which a work guard
 * keeps running while nothing is queued. Stopping ends that context and joins the threads; the
 * blocking pools end later, when the members are destroyed.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>

#include "base/thread_name.hpp"

namespace oxlet {

Runtime::Runtime(unsigned task_threads, size_t blocking_max_threads)
    : io_(static_cast<int>(task_threads ? task_threads
                                        : std::max(2u, std::thread::hardware_concurrency()))),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_max_threads) {
  unsigned n = task_threads ? task_threads : std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      name_this_thread("task-pool");
      try {
        io_.run();
      } catch (...) {
        fatal(std::current_exception());
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

bool Runtime::wait_blocking_idle(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  bool rest = true;
  for (BlockingPool* pool : {&blocking_, &commands_, &in_order_, &sends_}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The wait stands left of && so that a pool still gets its turn after an earlier one failed.
    // Given 500 ms with 450 spent, the next pool gets 50.
    rest = pool->wait_idle(std::max(left, std::chrono::milliseconds(0))) && rest;
  }
  return rest;
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace oxlet
