#include "archive/chunk_channel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "base/fault.hpp"

namespace oxlet {
namespace detail {

namespace {
class ReceiveService;
}

// Each side that had to wait is woken once per batch of chunks, not once per
// chunk: a writer that found the channel full waits for room for a batch, and
// a receive that found it empty waits for a batch (or the end). A wake-up
// across threads costs about as much as reading a chunk.
struct ChunkChannelState {
  explicit ChunkChannelState(std::size_t room_for)
      : capacity(room_for), batch(std::max<std::size_t>(1, room_for / 4)) {}

  std::mutex mutex;
  std::condition_variable room;
  std::deque<Chunk> queue;
  const std::size_t capacity;
  const std::size_t batch;
  std::size_t queued_bytes = 0;
  bool sender_closed = false;
  bool sender_aborted = false;
  bool receiver_closed = false;
  // At most one receive waits, and only while fewer than `batch` chunks wait
  // and the sender is open.
  std::unique_ptr<PendingReceive> pending;
  ReceiveService* pending_service = nullptr;
};

namespace {

constexpr const char* kAborted = "download aborted";

// Holds the channels whose receive waits on one execution context. When the
// context shuts down (an io_context being destroyed), their handlers are
// destroyed with it: nothing is posted to a dead context afterwards, and the
// cycle handler -> coroutine -> receiver -> channel -> handler does not leak.
class ReceiveService final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ReceiveService(boost::asio::execution_context& context) : service(context) {}

  // False once the context is shutting down: the receive is then dropped.
  bool add(const std::shared_ptr<ChunkChannelState>& state) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waiting_.insert_or_assign(state.get(), state);
    return true;
  }

  void remove(ChunkChannelState* state) {
    std::lock_guard lock(mutex_);
    waiting_.erase(state);
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<ChunkChannelState>> states;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      for (auto& [raw, weak] : waiting_) {
        if (auto state = weak.lock()) states.push_back(std::move(state));
      }
      waiting_.clear();
    }
    for (auto& state : states) {
      std::unique_ptr<PendingReceive> op;
      {
        std::lock_guard lock(state->mutex);
        if (state->pending_service == this) {
          op = std::move(state->pending);
          state->pending_service = nullptr;
        }
      }
      // Outside the lock: this may end the coroutine that owns the receiver.
      op.reset();
    }
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::map<ChunkChannelState*, std::weak_ptr<ChunkChannelState>> waiting_;
};

boost::asio::execution_context::id ReceiveService::id;

// Completes the waiting receive. Called with the state's lock held, which
// keeps the service (and so its context) from shutting down meanwhile.
void finish_pending(ChunkChannelState& state, boost::system::error_code ec, Chunk chunk) {
  auto op = std::move(state.pending);
  state.pending_service->remove(&state);
  state.pending_service = nullptr;
  op->complete(ec, std::move(chunk));
}

boost::system::error_code end_of_stream(bool aborted) {
  if (aborted) return boost::asio::error::connection_aborted;
  return boost::asio::error::eof;
}

Chunk pop_chunk(ChunkChannelState& state) {
  Chunk chunk = std::move(state.queue.front());
  state.queue.pop_front();
  state.queued_bytes -= chunk.memory();
  return chunk;
}

}  // namespace

std::uint64_t next_receive_id() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void start_receive(const std::shared_ptr<ChunkChannelState>& state,
                   std::unique_ptr<PendingReceive> op) {
  if (!state) fatal("chunk channel: receive on a closed receiver");
  auto& service = boost::asio::use_service<ReceiveService>(op->context());
  std::unique_lock lock(state->mutex);
  if (state->pending) fatal("chunk channel: a second receive while one is waiting");
  if (!state->queue.empty()) {
    Chunk chunk = pop_chunk(*state);
    const bool batch_of_room = state->queue.size() + state->batch == state->capacity;
    lock.unlock();
    if (batch_of_room) state->room.notify_one();
    op->complete({}, std::move(chunk));
    return;
  }
  if (state->sender_closed) {
    const bool aborted = state->sender_aborted;
    lock.unlock();
    op->complete(end_of_stream(aborted), {});
    return;
  }
  if (!service.add(state)) return;  // the context is going away; so is the receive
  state->pending = std::move(op);
  state->pending_service = &service;
}

void cancel_receive(const std::weak_ptr<ChunkChannelState>& weak, std::uint64_t id) {
  auto state = weak.lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->pending && state->pending->id() == id) {
    finish_pending(*state, boost::asio::error::operation_aborted, {});
  }
}

}  // namespace detail

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannelState> state)
    : state_(std::move(state)) {}

ChunkSender::~ChunkSender() { close(); }

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

std::expected<void, std::string> ChunkSender::send(Chunk chunk) {
  if (!state_) fatal("chunk channel: send on a closed sender");
  // An empty chunk would read as the end of a chunked HTTP body.
  if (chunk.empty()) return {};
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.queue.size() >= s.capacity) {
    s.room.wait(lock, [&] { return s.receiver_closed || s.queue.size() + s.batch <= s.capacity; });
  }
  if (s.receiver_closed) return std::unexpected(detail::kAborted);
  s.queued_bytes += chunk.memory();
  s.queue.push_back(std::move(chunk));
  if (s.pending && s.queue.size() >= s.batch) {
    detail::finish_pending(s, {}, detail::pop_chunk(s));
  }
  return {};
}

void ChunkSender::close() { finish(false); }

void ChunkSender::abort() { finish(true); }

void ChunkSender::finish(bool broken) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_closed = true;
    state_->sender_aborted = broken;
    if (state_->pending) {
      if (state_->queue.empty()) {
        detail::finish_pending(*state_, detail::end_of_stream(broken), {});
      } else {
        detail::finish_pending(*state_, {}, detail::pop_chunk(*state_));
      }
    }
  }
  state_.reset();
}

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state)
    : state_(std::move(state)) {}

ChunkReceiver::~ChunkReceiver() { close(); }

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ChunkReceiver::close() {
  if (!state_) return;
  std::deque<Chunk> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_closed = true;
    dropped.swap(state_->queue);
    state_->queued_bytes = 0;
    if (state_->pending) {
      detail::finish_pending(*state_, boost::asio::error::operation_aborted, {});
    }
  }
  state_->room.notify_all();
  state_.reset();
}

std::optional<Chunk> ChunkReceiver::try_receive() {
  if (!state_) fatal("chunk channel: receive on a closed receiver");
  std::unique_lock lock(state_->mutex);
  if (state_->pending) fatal("chunk channel: try_receive while a receive waits");
  if (state_->queue.empty()) return std::nullopt;
  Chunk chunk = detail::pop_chunk(*state_);
  const bool batch_of_room = state_->queue.size() + state_->batch == state_->capacity;
  lock.unlock();
  if (batch_of_room) state_->room.notify_one();
  return chunk;
}

std::size_t ChunkReceiver::queued_chunks() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

std::size_t ChunkReceiver::queued_bytes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->queued_bytes;
}

ChunkChannel make_chunk_channel(std::size_t capacity) {
  if (capacity == 0) fatal("chunk channel: capacity 0");
  auto state = std::make_shared<detail::ChunkChannelState>(capacity);
  return ChunkChannel{ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace oxlet
