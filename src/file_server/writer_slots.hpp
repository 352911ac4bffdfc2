#pragma once
// A fixed number of places for ZIP writers. An archive download takes one
// before its writer starts and holds it until the writer has ended, however
// it ends; when none is free the download is refused instead of started.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace oxlet {

class WriterSlots {
  struct Count {
    explicit Count(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::atomic<std::size_t> in_use{0};
  };

 public:
  // One place taken; given back when destroyed. It may outlive the
  // WriterSlots it came from (a writer ends after the server that started it).
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        release();
        count_ = std::move(other.count_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

   private:
    friend class WriterSlots;
    explicit Slot(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    void release() {
      if (count_) count_->in_use.fetch_sub(1, std::memory_order_release);
      count_.reset();
    }
    std::shared_ptr<Count> count_;
  };

  explicit WriterSlots(std::size_t capacity) : count_(std::make_shared<Count>(capacity)) {}

  // A place, or none when all are taken. Any thread.
  std::optional<Slot> try_take() const {
    std::size_t now = count_->in_use.load(std::memory_order_relaxed);
    do {
      if (now >= count_->capacity) return std::nullopt;
    } while (!count_->in_use.compare_exchange_weak(now, now + 1, std::memory_order_acquire,
                                                   std::memory_order_relaxed));
    return Slot(count_);
  }

  std::size_t capacity() const { return count_->capacity; }
  std::size_t in_use() const { return count_->in_use.load(std::memory_order_acquire); }

 private:
  // Shared with every slot taken, so a slot can be given back at any time.
  std::shared_ptr<Count> count_;
};

}  // namespace oxlet
