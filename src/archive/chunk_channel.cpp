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
// across threads costs about as much as reading a chunk. The memory bound
// comes first: a writer that has to wait for it hands a waiting receive what
// is there, since no batch can come.
struct ChunkChannelState {
  ChunkChannelState(std::size_t room_for, std::size_t memory_bound)
      : capacity(room_for), batch(std::max<std::size_t>(1, room_for / 4)), memory(memory_bound) {}

  std::mutex mutex;
  std::condition_variable room;
  std::deque<Chunk> queue;
  const std::size_t capacity;
  const std::size_t batch;
  const std::size_t memory;
  std::size_t queued_bytes = 0;
  // Taken by the consumer and not yet sent, as far as the channel knows.
  std::size_t taken_bytes = 0;
  // The sender waits for room for a chunk of this many bytes.
  bool sender_waiting = false;
  std::size_t sender_wants = 0;
  // Buffers sent and given back, for the sender to fill again.
  std::vector<std::string> spare;
  std::size_t spare_bytes = 0;  // their room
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
  state.taken_bytes += chunk.memory();
  return chunk;
}

// Whether `bytes` more fit in the memory bound; anything fits an empty one.
bool memory_fits(const ChunkChannelState& state, std::size_t bytes) {
  const std::size_t held = state.queued_bytes + state.taken_bytes;
  return held == 0 || held + bytes <= state.memory;
}

// Whether the waiting sender may go on: room for a batch, and for its chunk.
bool sender_may_go(const ChunkChannelState& state) {
  return state.receiver_closed || (state.queue.size() + state.batch <= state.capacity &&
                                   memory_fits(state, state.sender_wants));
}

// Whether the consumer's last step woke the waiting sender; the caller
// notifies after unlocking.
bool wakes_sender(const ChunkChannelState& state) {
  return state.sender_waiting && sender_may_go(state);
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
  // Asking again: what was taken before has been sent.
  state->taken_bytes = 0;
  if (!state->queue.empty()) {
    Chunk chunk = pop_chunk(*state);
    const bool wake = wakes_sender(*state);
    lock.unlock();
    if (wake) state->room.notify_one();
    op->complete({}, std::move(chunk));
    return;
  }
  if (wakes_sender(*state)) state->room.notify_one();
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
  const std::size_t bytes = chunk.memory();
  std::unique_lock lock(s.mutex);
  if (!s.receiver_closed && (s.queue.size() >= s.capacity || !detail::memory_fits(s, bytes))) {
    if (s.pending && !s.queue.empty()) detail::finish_pending(s, {}, detail::pop_chunk(s));
    s.sender_waiting = true;
    s.sender_wants = bytes;
    s.room.wait(lock, [&] { return detail::sender_may_go(s); });
    s.sender_waiting = false;
  }
  if (s.receiver_closed) return std::unexpected(detail::kAborted);
  s.queued_bytes += bytes;
  s.queue.push_back(std::move(chunk));
  // A batch has arrived, or the next chunk like this one would have to wait.
  if (s.pending && (s.queue.size() >= s.batch || !detail::memory_fits(s, bytes))) {
    detail::finish_pending(s, {}, detail::pop_chunk(s));
  }
  return {};
}

std::string ChunkSender::reuse() {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  if (state_->spare.empty()) return {};
  std::string buffer = std::move(state_->spare.back());
  state_->spare.pop_back();
  state_->spare_bytes -= buffer.capacity();
  buffer.clear();
  return buffer;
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
    state_->taken_bytes = 0;
    if (state_->pending) {
      detail::finish_pending(*state_, boost::asio::error::operation_aborted, {});
    }
  }
  state_->room.notify_all();
  state_.reset();
}

void ChunkReceiver::give_back(Chunk chunk) {
  if (!state_ || chunk.file() || chunk.bytes().capacity() == 0) return;
  std::string bytes = std::move(chunk.bytes());
  // Only buffers of a sizeable part of the bound are worth filling again:
  // the short ones between two stretches would pile up to the bound, held
  // by nothing the bound counts, and each be grown to a chunk when reused.
  if (bytes.capacity() < state_->memory / 4) return;
  std::lock_guard lock(state_->mutex);
  // No more than the memory bound: more than that never wait at once.
  if (state_->receiver_closed || state_->spare_bytes + bytes.capacity() > state_->memory) return;
  state_->spare_bytes += bytes.capacity();
  state_->spare.push_back(std::move(bytes));
}

std::optional<Chunk> ChunkReceiver::try_receive() {
  if (!state_) fatal("chunk channel: receive on a closed receiver");
  std::unique_lock lock(state_->mutex);
  if (state_->pending) fatal("chunk channel: try_receive while a receive waits");
  if (state_->queue.empty()) return std::nullopt;
  Chunk chunk = detail::pop_chunk(*state_);
  const bool wake = detail::wakes_sender(*state_);
  lock.unlock();
  if (wake) state_->room.notify_one();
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

std::size_t ChunkReceiver::taken_bytes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->taken_bytes;
}

ChunkChannel make_chunk_channel(std::size_t capacity, std::size_t memory) {
  if (capacity == 0) fatal("chunk channel: capacity 0");
  auto state = std::make_shared<detail::ChunkChannelState>(capacity, memory);
  return ChunkChannel{ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace oxlet
