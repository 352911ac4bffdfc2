#pragma once
// An asynchronous lock for coroutines on the task pool (Asio has none): a
// waiter suspends instead of blocking its thread. Ownership passes straight
// to the next waiter in arrival order.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace oxlet {

class AsyncMutex {
 public:
  // Releases the lock when it goes away.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler);
          std::unique_lock l(mutex_);
          if (!locked_) {
            locked_ = true;
            l.unlock();
            boost::asio::post(ex, std::move(handler));
            return;
          }
          waiters_.emplace_back([handler = std::move(handler), ex]() mutable {
            boost::asio::post(ex, std::move(handler));
          });
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard l(mutex_);
    return locked_;
  }

 private:
  void unlock() {
    std::unique_lock l(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    next();  // the lock stays taken: it now belongs to `next`
  }

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

}  // namespace oxlet
