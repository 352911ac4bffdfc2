#pragma once
// Threads for work that blocks: opening and measuring files, archive scans and
// ZIP writers that wait on slow clients. The pool grows with demand up to a
// large bound, so a few hundred writers stalled on their clients never starve
// a file open; idle threads retire after a while.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace oxlet {

class BlockingPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::seconds kDefaultKeepAlive{10};

  // `thread_name`: what its threads are called (a string literal).
  // `lower_priority`: how many nice steps its threads take below the thread
  // that starts them.
  explicit BlockingPool(size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds keep_alive = kDefaultKeepAlive,
                        const char* thread_name = "blocking-pool", int lower_priority = 0);
  // Waits for every job already posted, then joins all threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. A job that throws is an internal fault.
  void post(std::move_only_function<void()> job);

  // Runs `fn` on a pool thread and resumes the awaiting coroutine on its own
  // executor with the result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F fn);

  size_t thread_count() const;
  size_t idle_count() const;

  // Waits until no job is queued or running, at most `within`; true when the
  // pool came to rest. Jobs may be posted again afterwards.
  bool wait_idle(std::chrono::milliseconds within);

 private:
  struct Worker {
    std::thread thread;
  };
  void worker_loop(std::list<Worker>::iterator self);
  void reap_finished_locked(std::unique_lock<std::mutex>& lock);

  const size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const char* const thread_name_;
  const int lower_priority_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::list<Worker> workers_;
  std::list<Worker> finished_;  // retired threads still to be joined
  size_t idle_ = 0;
  size_t running_ = 0;            // jobs taken from the queue and not yet done
  std::condition_variable rest_;  // the queue is empty and nothing runs
  bool stopping_ = false;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &fn](auto handler) {
          post([fn = std::move(fn), handler = std::move(handler)]() mutable {
            fn();
            // The handler takes its executor along: the job keeps no copy that
            // could outlive the io_context once the awaiting task has ended.
            boost::asio::post(std::move(handler));
          });
        },
        boost::asio::use_awaitable);
  } else {
    // The result travels through an optional so R needs no default constructor.
    std::optional<R> result;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, &fn, &result](auto handler) {
          post([fn = std::move(fn), &result, handler = std::move(handler)]() mutable {
            result.emplace(fn());
            boost::asio::post(std::move(handler));
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace oxlet
