#include "runtime/blocking_pool.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "base/fault.hpp"
#include "base/thread_name.hpp"
#include "base/thread_priority.hpp"

namespace oxlet {

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds keep_alive,
                           const char* thread_name, int lower_priority)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      thread_name_(thread_name),
      lower_priority_(lower_priority) {}

BlockingPool::~BlockingPool() {
  std::list<Worker> all;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // Workers drain the queue before they leave; wait until all have retired.
    wake_.wait(lock, [this] { return workers_.empty(); });
    all.splice(all.end(), finished_);
  }
  for (auto& w : all) w.thread.join();
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) fatal("job posted to a blocking pool that is shutting down");
  queue_.push_back(std::move(job));
  reap_finished_locked(lock);
  // A new thread only when no idle one will pick the job up.
  if (idle_ >= queue_.size() || workers_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  auto it = workers_.emplace(workers_.end());
  try {
    it->thread = std::thread([this, it] { worker_loop(it); });
  } catch (const std::system_error& e) {
    // At the system's thread or memory limit: the job stays queued for the
    // threads there are, as if the pool were at its bound.
    workers_.erase(it);
    warn(std::string("a ") + thread_name_ + " thread could not start: " + e.what());
  }
}

void BlockingPool::reap_finished_locked(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::list<Worker> done;
  done.splice(done.end(), finished_);
  lock.unlock();
  for (auto& w : done) w.thread.join();
  lock.lock();
}

void BlockingPool::worker_loop(std::list<Worker>::iterator self) {
  name_this_thread(thread_name_);
  if (lower_priority_ > 0) lower_this_thread_priority(lower_priority_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool got = wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!got) break;  // idle for the whole keep-alive: retire
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job();
    } catch (...) {
      fatal(std::current_exception());
    }
    job = nullptr;  // release what the job captured before taking the lock again
    lock.lock();
    if (--running_ == 0 && queue_.empty()) rest_.notify_all();
  }
  // Hand our thread object to whoever joins next; we are done touching the pool
  // once the lock is released by the caller's wait or the destructor's join.
  finished_.splice(finished_.end(), workers_, self);
  if (workers_.empty()) wake_.notify_all();
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

bool BlockingPool::wait_idle(std::chrono::milliseconds within) {
  std::unique_lock lock(mutex_);
  return rest_.wait_for(lock, within, [this] { return running_ == 0 && queue_.empty(); });
}

size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace oxlet
