#pragma once
// A bounded channel of byte chunks from one blocking producer thread to one
// asynchronous consumer. The producer (the ZIP writer on the blocking pool)
// waits while the channel is full; the consumer (an HTTP response body in a
// coroutine) receives asynchronously, so no I/O thread ever blocks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include "archive/file_identity.hpp"
#include "base/unique_fd.hpp"

namespace oxlet {

// A stretch of an open file that the consumer sends straight from the page
// cache instead of bytes copied into memory. `identity` is the file's when
// its checksum was taken: the consumer checks it again (`unchanged`) once the
// stretch is sent, so that a file changed meanwhile breaks the stream instead
// of passing under a stale checksum.
struct FileSpan {
  std::shared_ptr<const UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  FileIdentity identity;
  bool operator==(const FileSpan&) const = default;
};

// One piece of the stream: bytes (write them with boost::asio::buffer of
// bytes()), or a stretch of a file.
class Chunk {
 public:
  Chunk() = default;
  Chunk(std::string bytes) : bytes_(std::move(bytes)) {}
  Chunk(const char* bytes) : bytes_(bytes) {}
  Chunk(std::size_t count, char c) : bytes_(count, c) {}
  explicit Chunk(FileSpan span) : span_(std::move(span)) {}

  // The bytes the chunk puts into the stream.
  std::size_t size() const { return span_ ? span_->length : bytes_.size(); }
  bool empty() const { return size() == 0; }
  // What it holds in memory while it waits.
  std::size_t memory() const { return span_ ? sizeof(FileSpan) : bytes_.size(); }

  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  const FileSpan* file() const { return span_ ? &*span_ : nullptr; }

  bool operator==(const Chunk&) const = default;

 private:
  std::string bytes_;
  std::optional<FileSpan> span_;
};

// The room an archive's channel has: at most this many chunks wait, and at
// most kChunkChannelMemory bytes are held in memory by the chunks waiting and
// by those the consumer has taken and not yet sent (it has sent them when it
// asks for more). With the writer's own chunk that bounds what one archive
// download holds, however slow its client: two of the writer's 32 KiB
// chunks here while it fills the next, so it stays a chunk ahead of the
// connection. Stretches of files hold no bytes.
inline constexpr std::size_t kChunkChannelCapacity = 16;
inline constexpr std::size_t kChunkChannelMemory = 64 * 1024;

namespace detail {

struct ChunkChannelState;

// A receive that waits for the producer, with its handler type erased.
class PendingReceive {
 public:
  PendingReceive(boost::asio::execution_context& context, std::uint64_t id)
      : context_(&context), id_(id) {}
  virtual ~PendingReceive() = default;
  PendingReceive(const PendingReceive&) = delete;
  PendingReceive& operator=(const PendingReceive&) = delete;

  // Hands the result to the handler through its associated executor; never
  // runs it inline.
  virtual void complete(boost::system::error_code ec, Chunk chunk) = 0;

  boost::asio::execution_context& context() const { return *context_; }
  std::uint64_t id() const { return id_; }

 private:
  boost::asio::execution_context* context_;
  std::uint64_t id_;
};

std::uint64_t next_receive_id();
void start_receive(const std::shared_ptr<ChunkChannelState>& state,
                   std::unique_ptr<PendingReceive> op);
void cancel_receive(const std::weak_ptr<ChunkChannelState>& state, std::uint64_t id);

template <class Handler>
class PendingReceiveOp final : public PendingReceive {
 public:
  using Executor = boost::asio::associated_executor_t<Handler>;
  // Tracked, so that a waiting receive keeps its io_context running, like any
  // other pending I/O operation.
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<const Executor&>(), boost::asio::execution::outstanding_work.tracked))>;

  PendingReceiveOp(Handler&& handler, boost::asio::execution_context& context, std::uint64_t id)
      : PendingReceive(context, id),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(boost::system::error_code ec, Chunk chunk) override {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    boost::asio::post(
        work_, [handler = std::move(handler_), slot, ec, chunk = std::move(chunk)]() mutable {
          // The slot belongs to the consumer's side; it is only touched there.
          if (slot.is_connected()) slot.clear();
          std::move(handler)(ec, std::move(chunk));
        });
  }

 private:
  WorkExecutor work_;
  Handler handler_;
};

struct CancelReceive {
  std::weak_ptr<ChunkChannelState> state;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type != boost::asio::cancellation_type::none) cancel_receive(state, id);
  }
};

}  // namespace detail

// The producing end. Closing it (or destroying it) ends the stream once the
// consumer has taken the chunks already queued.
class ChunkSender {
 public:
  explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> state);
  ~ChunkSender();
  ChunkSender(ChunkSender&&) noexcept = default;
  ChunkSender& operator=(ChunkSender&& other) noexcept;
  ChunkSender(const ChunkSender&) = delete;
  ChunkSender& operator=(const ChunkSender&) = delete;

  // Queues one chunk. When the channel holds its capacity of chunks it waits
  // until there is room for a quarter of the capacity again; when the chunk's
  // bytes do not fit in the memory bound, until they do (a chunk larger than
  // the bound goes alone). A receive that waits is handed a chunk first. Fails with "download
  // aborted" once the receiving end is gone. An empty chunk is not sent. Blocks the calling thread:
  // never call it on an I/O thread.
  std::expected<void, std::string> send(Chunk chunk);
  // A buffer of bytes the receiver has sent and given back, emptied, its
  // room kept; an empty string when there is none. Filling it instead of a
  // new one spares the allocator a block per chunk: one download then holds
  // the same few buffers from start to end.
  std::string reuse();
  void close();
  // Ends the stream as broken: once the chunks already queued have been
  // taken, the receiver gets connection_aborted instead of eof, so that an
  // incomplete stream is never passed on as a complete one.
  void abort();

 private:
  void finish(bool broken);

  std::shared_ptr<detail::ChunkChannelState> state_;
};

// The consuming end. Closing it (or destroying it) drops the queued chunks and
// makes every send fail, waking a producer that waits for room.
class ChunkReceiver {
 public:
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state);
  ~ChunkReceiver();
  ChunkReceiver(ChunkReceiver&&) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;

  // Receives the next chunk. Signature void(error_code, Chunk): no error with
  // a chunk; boost::asio::error::eof once the sender is closed and every chunk
  // has been taken (boost::asio::error::connection_aborted instead when the
  // sender aborted); boost::asio::error::operation_aborted when the receive is
  // cancelled through its cancellation slot (nothing is lost: the next receive
  // gets the chunk) or this receiver is closed. A queued chunk is taken at
  // once; a receive that finds the channel empty completes when a quarter of
  // the capacity has arrived, the sender would have to wait, or the sender
  // closes. Asking again tells the channel that the chunks taken before have
  // been sent: their bytes no longer count against the memory bound. The handler always runs
  // through its associated executor, never inside this call or on the sender's
  // thread. One receive at a time.
  template <class CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code, Chunk)>(
        [state = state_](auto handler) {
          using Handler = decltype(handler);
          auto& context = boost::asio::query(boost::asio::get_associated_executor(handler),
                                             boost::asio::execution::context);
          const auto id = detail::next_receive_id();
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.template emplace<detail::CancelReceive>(std::weak_ptr(state), id);
          }
          detail::start_receive(state, std::make_unique<detail::PendingReceiveOp<Handler>>(
                                           std::move(handler), context, id));
        },
        token);
  }

  // Hands back the bytes of a chunk that has been sent, for the sender to
  // fill again (ChunkSender::reuse). A stretch of a file is just dropped, and
  // so are bytes in a buffer of less than a quarter of the memory bound.
  void give_back(Chunk chunk);

  // Takes a chunk that is already queued, without waiting; none when the
  // channel is empty or the stream has ended. Not while a receive waits. Its
  // bytes count against the memory bound until the next async_receive.
  std::optional<Chunk> try_receive();

  void close();

  // What waits in the channel, for watching the back-pressure; bytes are
  // those held in memory (a stretch of a file holds none of its own).
  std::size_t queued_chunks() const;
  std::size_t queued_bytes() const;
  // The bytes of the chunks taken and not yet known to be sent.
  std::size_t taken_bytes() const;

 private:
  std::shared_ptr<detail::ChunkChannelState> state_;
};

struct ChunkChannel {
  ChunkSender sender;
  ChunkReceiver receiver;
};

ChunkChannel make_chunk_channel(std::size_t capacity = kChunkChannelCapacity,
                                std::size_t memory = kChunkChannelMemory);

}  // namespace oxlet
