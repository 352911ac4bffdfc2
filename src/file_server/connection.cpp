// The connection reads with recv(2) and writes with sendmsg(2) and
// sendfile(2) on the non-blocking socket instead of through Beast's reads and
// writes; Beast only parses. Measured on loopback, each of these mattered:
// - a file body goes out by sendfile, capped at 2 MiB a call with a yield in
//   between, so one large download neither copies through memory nor holds a
//   thread while other clients wait (uncapped, a small file's p99 rose a
//   hundredfold); a body larger than one call is sent from the send pool,
//   whose threads have less priority than the task pool's, so a small
//   request beside big downloads gets a core first;
// - the header leaves in the same write as the first body bytes (small
//   bodies, or MSG_MORE before sendfile): about 40% more small answers a
//   second;
// - buffers are reused per connection and per thread, never allocated per
//   request (a fresh 64 KiB buffer per request more than halved the rate);
// - every read and write is tried at once and waits for readiness only when
//   the socket has nothing or is full, which spares most requests a trip
//   through the event loop.
#include "file_server/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "archive/checksum_cache.hpp"
#include "file_server/handler.hpp"
#include "file_server/http_head.hpp"

namespace oxlet {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One sendfile(2) call sends at most this much, and the task yields between
// calls, so one fast download cannot hold a thread while other clients wait.
constexpr std::size_t kSendfileChunk = 2 * 1024 * 1024;
// One sendfile(2) call, made where the caller chooses: on the task pool or the
// send pool. Interrupted calls are made again.
struct SendfileCall {
  struct Result {
    ssize_t n = 0;
    int error = 0;
    off_t offset = 0;
  };
  int out;
  int file;
  off_t offset;
  std::size_t count;

  Result operator()() const {
    off_t at = offset;
    for (;;) {
      const ssize_t n = ::sendfile(out, file, &at, count);
      if (n < 0 && errno == EINTR) continue;
      return {n, n < 0 ? errno : 0, at};
    }
  }
};

// At most this many chunks of a stream that are already waiting go out in
// one write.
constexpr std::size_t kGather = 4;

// Takes `chunks` off what is `left` of a body of known length (none: no
// length); false when they bring more than is left.
bool take_from_length(std::optional<std::uint64_t>& left, std::span<const Chunk> chunks) {
  if (!left) return true;
  for (const Chunk& chunk : chunks) {
    if (chunk.size() > *left) return false;
    *left -= chunk.size();
  }
  return true;
}

// File bodies up to this size go out in the same write as the header.
constexpr std::size_t kSmallBody = 32 * 1024;
// The first read of a request.
constexpr std::size_t kReadChunk = 4096;
// After a refusal, or a download the connection ends with, the rest of what
// the client sends is read and dropped for a while: closing with unread data
// would reset the connection, and the client might lose the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// This thread's scratch space: what a read brings in before it is appended to
// a connection's buffer, and small file bodies, which are read here and sent
// at once; only what the socket does not take at once is copied for the
// connection.
char* scratch_buffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kSmallBody);
  return buffer.get();
}

// If-None-Match is a list and may come in several fields; If-Modified-Since
// holds one date, so more than one field of it is ignored.
Preconditions preconditions(const http::request<http::string_body>& message) {
  Preconditions conditions;
  const auto [first, end] = message.equal_range(http::field::if_none_match);
  for (auto field = first; field != end; ++field) {
    if (conditions.if_none_match) {
      conditions.if_none_match->append(", ").append(field->value());
    } else {
      conditions.if_none_match.emplace(field->value());
    }
  }
  if (message.count(http::field::if_modified_since) == 1) {
    conditions.if_modified_since.emplace(message[http::field::if_modified_since]);
  }
  return conditions;
}

}  // namespace

Connection::Connection(std::shared_ptr<const ConnectionContext> context, tcp::socket socket)
    : context_(std::move(context)),
      executor_(socket.get_executor()),
      socket_(std::move(socket)),
      writer_(socket_, [this] { set_deadline(context_->limits.stall_timeout); }),
      watchdog_(executor_),
      buffer_(context_->limits.header_limit + 4 * kReadChunk) {}

// A connection dropped with its loop (the event loop destroyed mid-answer)
// leaves no answer noted as out.
Connection::~Connection() {
  if (tail_) context_->tails.close(tail_, false);
}

void Connection::set_deadline(std::chrono::milliseconds from_now) {
  deadline_ = Clock::now() + from_now;
  if (deadline_ < armed_) arm_watchdog(deadline_);
}

void Connection::arm_watchdog(Clock::time_point at) {
  armed_ = at;
  watchdog_.expires_at(at);
  watchdog_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->on_watchdog(ec); });
}

void ParkedConnection::close(const TailAnswers& tails) {
  const bool counts = !tail || tails.close(std::exchange(tail, nullptr), true);
  if (counts && undelivered) std::exchange(undelivered, nullptr)();
  socket.reset();
}

void Connection::resume(ParkedConnection parked) {
  deadline_ = parked.deadline;
  undelivered_ = std::move(parked.undelivered);
  tail_ = std::move(parked.tail);
  grace_end_ = parked.grace_end;
  resumed_ = true;
  arm_watchdog(undelivered_ ? std::min(deadline_, grace_end_) : deadline_);
}

std::optional<ParkedConnection> Connection::take_parked() {
  if (!parked_) return std::nullopt;
  boost::system::error_code ec;
  const int fd = socket_.is_open() ? socket_.release(ec) : -1;
  if (fd < 0 || ec) {
    // Stopped or cancelled meanwhile: closed from here, as any waiting
    // connection is.
    settle_delivery(true);
    close_socket();
    return std::nullopt;
  }
  return ParkedConnection{.socket = UniqueFd(fd),
                          .deadline = deadline_,
                          .undelivered = std::exchange(undelivered_, nullptr),
                          .tail = std::exchange(tail_, nullptr),
                          .grace_end = grace_end_};
}

void Connection::on_watchdog(const boost::system::error_code& ec) {
  // Aborted: replaced by an earlier deadline, or the connection is done.
  if (ec == asio::error::operation_aborted || done_) return;
  armed_ = Clock::time_point::max();
  const auto now = Clock::now();
  if (undelivered_ && now >= grace_end_) {
    // Quiet so far: taken, once the client's side holds every byte (a slow
    // reader that has not yet been sent the end may still drop it).
    int unacknowledged = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0) {
      settle_delivery(true);
    } else {
      grace_end_ = now + context_->limits.delivery_grace;
    }
  }
  if (now >= deadline_) {
    close_socket();
    return;
  }
  if (now >= park_at_ && !park_due_) {
    // Quiet long enough between requests: the wait is cancelled, and the
    // task ends to park.
    park_due_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  const auto next =
      std::min({deadline_, undelivered_ ? grace_end_ : Clock::time_point::max(), park_at_});
  if (next != Clock::time_point::max()) arm_watchdog(next);
}

void Connection::close_socket() {
  boost::system::error_code ignored;
  if (!socket_.is_open()) return;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  if (in_pool_call_) {
    close_after_pool_call_ = true;
    return;
  }
  socket_.close(ignored);
}

// Closes with a reset instead of an orderly end, so that a client whose body
// has no length (HTTP/1.0) cannot take a broken one for complete.
void Connection::cut_socket() {
  boost::system::error_code ignored;
  if (!socket_.is_open()) return;
  socket_.set_option(asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> /*self*/) {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  // sendfile(2) is called directly on the socket and must never block.
  socket_.native_non_blocking(true, ignored);

  bool first = !resumed_;
  for (;;) {
    reading_ = true;
    if (context_->stopping.load()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(context_->limits.header_limit));
    parser.body_limit(context_->limits.body_limit);
    const Read got = co_await read_request(parser, first);
    reading_ = false;
    if (got == Read::park) {
      // The socket stays open; the server takes it (take_parked).
      parked_ = true;
      done_ = true;
      watchdog_.cancel();
      co_return;
    }
    clear_deadline();
    if (got == Read::end) break;
    first = false;

    const auto& message = parser.get();
    Request request{message.method_string(), message.target(), std::nullopt, std::nullopt, {}};
    if (auto range = message.find(http::field::range); range != message.end()) {
      request.range = range->value();
    }
    if (auto if_range = message.find(http::field::if_range); if_range != message.end()) {
      request.if_range = if_range->value();
    }
    request.conditions = preconditions(message);
    Response response = co_await handle_request(request, context_->shares, context_->blocking,
                                                context_->archive_writers);
    const bool head = message.method() == http::verb::head;
    bool keep_alive = message.keep_alive() && !context_->stopping.load();
    // An HTTP/1.0 client knows no chunks: the end of the connection ends a
    // body of unknown length.
    if (const auto* stream = std::get_if<StreamBody>(&response.body);
        stream && !stream->length && message.version() < 11 && !head) {
      keep_alive = false;
    }
    if (!head && response.when_delivered) {
      tail_ = context_->tails.open(std::move(response.version), response.first);
    }
    const bool sent = co_await send(response, head, message.version(), keep_alive);
    if (tail_ && !sent) context_->tails.close(std::exchange(tail_, nullptr), false);
    if (sent && !head && response.when_delivered) {
      undelivered_ = std::move(response.when_delivered);
      grace_end_ = Clock::now() + context_->limits.delivery_grace;
      if (grace_end_ < armed_) arm_watchdog(grace_end_);
    }
    if (!sent || !keep_alive) break;
  }

  // An answer whose connection ends with it: its client's end says whether it
  // took it.
  if (undelivered_) settle_delivery(co_await linger());
  done_ = true;
  watchdog_.cancel();
  close_socket();
}

asio::awaitable<Connection::Read> Connection::read_request(
    http::request_parser<http::string_body>& parser, bool first) {
  const ServerLimits& limits = context_->limits;
  // The time for a request counts once, from its first byte (on a new
  // connection from its start), so an idle kept-alive connection gets the idle
  // timeout and a sender trickling bytes no more than the request timeout.
  bool started = first || buffer_.size() > 0;
  // The next request came along with the last one: the answer was taken.
  if (buffer_.size() > 0) settle_delivery(true);
  // A revived connection keeps the idle deadline it had.
  if (started || !std::exchange(resumed_, false)) {
    set_deadline(started ? limits.request_timeout : limits.idle_timeout);
  }
  // The request is parsed from what has arrived, without a round through
  // the event loop when it is all there already (as it is for most).
  parser.eager(true);
  for (;;) {
    boost::system::error_code ec;
    while (buffer_.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    if (!ec && parser.is_done()) co_return Read::request;
    if (!ec && buffer_.size() + kReadChunk > buffer_.max_size()) ec = http::error::buffer_overflow;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(431);
      } else if (ec == http::error::body_limit) {
        co_await refuse(413);
      } else {
        co_await refuse(400);
      }
      co_return Read::end;
    }
    // The end of the stream before a whole request closes without an answer.
    // Only a connection with nothing of its next request yet is parked.
    const Read more = co_await read_more(!started);
    if (more != Read::request) co_return more;
    if (!started) {
      started = true;
      set_deadline(limits.request_timeout);
    }
  }
}

// Appends what the socket has to the buffer, waiting until it has something
// (Read::request). Read::end at the end of the stream or on an error;
// Read::park when `may_park` and the socket stayed quiet for `park_after`.
asio::awaitable<Connection::Read> Connection::read_more(bool may_park) {
  for (;;) {
    char* landing = scratch_buffer();
    const ssize_t n = ::recv(socket_.native_handle(), landing, kReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      settle_delivery(true);
      const auto got = static_cast<std::size_t>(n);
      asio::buffer_copy(buffer_.prepare(got), asio::buffer(landing, got));
      buffer_.commit(got);
      co_return Read::request;
    }
    if (n == 0) {
      settle_delivery(true);
      co_return Read::end;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      settle_delivery(false);  // reset: what was still unread is dropped
      co_return Read::end;
    }
    // Nothing yet: wait without holding a buffer.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    if (may_park) {
      // The watchdog is armed for it only when nothing earlier is: a client
      // sending request after request moves the time on without a timer.
      park_at_ = Clock::now() + context_->limits.park_after;
      if (park_at_ < armed_) arm_watchdog(park_at_);
    }
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    park_at_ = Clock::time_point::max();
    if (ec && park_due_ && socket_.is_open()) co_return Read::park;
    park_due_ = false;
    if (ec) {
      // Closed from here (timeout, stop, cancel) while the client kept it.
      settle_delivery(true);
      co_return Read::end;
    }
  }
}

asio::awaitable<bool> Connection::send(Response& response, bool head, unsigned version,
                                       bool keep_alive) {
  const auto* stream_body = std::get_if<StreamBody>(&response.body);
  write_head(head_, response.status, response.headers,
             {version, keep_alive, stream_body && !stream_body->length});
  if (auto* text = std::get_if<std::string>(&response.body)) {
    if (head) co_return co_await writer_.write(asio::buffer(head_));
    co_return co_await writer_.write(asio::buffer(head_), asio::buffer(*text));
  }

  if (auto* stream = std::get_if<StreamBody>(&response.body)) {
    // For HEAD the producer is never started.
    if (head) co_return co_await writer_.write(asio::buffer(head_));
    co_return co_await send_stream(*stream, !stream->length && version >= 11);
  }

  FileBody& file = std::get<FileBody>(response.body);
  if (head || file.length == 0) co_return co_await writer_.write(asio::buffer(head_));
  if (file.length > kSmallBody) {
    // MSG_MORE lets the header share a segment with the first file bytes.
    if (!co_await writer_.write(asio::buffer(head_), {}, {}, MSG_MORE)) co_return false;
    co_return co_await send_file(file.file.get(), file.offset, file.length);
  }

  char* const small = scratch_buffer();
  std::size_t have = 0;
  bool read_failed = false;
  while (have < file.length) {
    const ssize_t n = ::pread(file.file.get(), small + have, file.length - have,
                              static_cast<off_t>(file.offset + have));
    if (n > 0) {
      have += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      read_failed = true;  // an error, or the file is shorter than announced
      break;
    }
  }
  const bool written =
      co_await writer_.write_scratch(asio::buffer(head_), asio::buffer(small, have));
  co_return written && !read_failed;
}

asio::awaitable<bool> Connection::send_file(int file, std::uint64_t from, std::uint64_t length) {
  // A body larger than one call goes out from the send pool, whose threads
  // give way to the task pool's: a big download takes the cores that small
  // requests leave.
  const bool pooled = length > kSendfileChunk;
  off_t offset = static_cast<off_t>(from);
  std::uint64_t remaining = length;
  set_deadline(context_->limits.stall_timeout);
  while (remaining > 0) {
    if (!socket_.is_open()) co_return false;
    const std::size_t want = remaining < kSendfileChunk ? remaining : kSendfileChunk;
    const SendfileCall call{
        .out = socket_.native_handle(), .file = file, .offset = offset, .count = want};
    SendfileCall::Result sent;
    if (pooled) {
      in_pool_call_ = true;
      sent = co_await context_->sends.run([call] { return call(); });
      in_pool_call_ = false;
      if (std::exchange(close_after_pool_call_, false)) {
        close_socket();
        co_return false;
      }
    } else {
      sent = call();
    }
    offset = sent.offset;
    if (sent.n > 0) {
      remaining -= static_cast<std::uint64_t>(sent.n);
      set_deadline(context_->limits.stall_timeout);
      if (remaining > 0 && !pooled) co_await asio::post(executor_, asio::use_awaitable);
    } else if (sent.n == 0) {
      co_return false;  // the file became shorter than announced
    } else if (sent.error == EAGAIN || sent.error == EWOULDBLOCK) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
      if (ec) co_return false;
    } else {
      co_return false;  // the client left, or the file cannot be read
    }
  }
  co_return true;
}

// A stretch of an archived file, sent from the page cache. The file must
// still be as it was when its checksum was taken: a change in between would
// put bytes under the wrong checksum, so it breaks the stream instead.
asio::awaitable<bool> Connection::send_span(const FileSpan& span) {
  if (!co_await send_file(span.file->get(), span.offset, span.length)) co_return false;
  const std::expected<bool, int> same = unchanged(span.file->get(), span.identity);
  co_return same.value_or(false);
}

asio::awaitable<bool> Connection::send_stream(StreamBody& body, bool chunked) {
  // The header goes out at once: the client sees the download start even
  // when the first chunk takes a while.
  if (!co_await writer_.write(asio::buffer(head_))) co_return false;
  // Dropped on every way out, which stops the producer at its next send.
  ChunkReceiver receiver = body.start();
  body.start = nullptr;
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  // What is left of a stream of known length; a producer that brings more
  // or less breaks the body.
  std::optional<std::uint64_t> left = body.length;
  std::array<Chunk, kGather> chunks;
  for (;;) {
    // Waiting for the producer is no stall of the client's.
    clear_deadline();
    auto [ec, chunk] = co_await receiver.async_receive(kTuple);
    if (ec == asio::error::eof && left.value_or(0) == 0) {
      if (!chunked) co_return true;
      co_return co_await writer_.write(asio::buffer(kLastChunk));
    }
    if (ec) {
      // The producer broke off, or ended short of the length: the client
      // must not see a complete body.
      cut_socket();
      co_return false;
    }
    // Chunks already waiting go out together: one system call, not one each.
    chunks[0] = std::move(chunk);
    std::size_t count = 1;
    while (count < kGather) {
      std::optional<Chunk> more = receiver.try_receive();
      if (!more) break;
      chunks[count++] = std::move(*more);
    }
    const std::span<const Chunk> batch(chunks.data(), count);
    if (!take_from_length(left, batch)) {
      cut_socket();
      co_return false;
    }
    if (!co_await send_chunks(batch, chunked)) co_return false;
    // Sent chunks are not kept while the next ones are awaited: their
    // buffers go back to the producer, to be filled again.
    for (std::size_t i = 0; i < count; ++i) receiver.give_back(std::exchange(chunks[i], Chunk()));
  }
}

// One write for the chunks' bytes, framed when the body is chunked; a
// stretch of a file goes out by sendfile between what comes before and after
// it.
asio::awaitable<bool> Connection::send_chunks(std::span<const Chunk> chunks, bool chunked) {
  static constexpr std::string_view kCrlf = "\r\n";
  std::array<std::array<char, 24>, kGather> size_spaces{};
  std::array<asio::const_buffer, 3 * kGather> buffers;
  std::size_t used = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (chunked) buffers[used++] = asio::buffer(chunk_size_line(chunks[i].size(), size_spaces[i]));
    if (const FileSpan* span = chunks[i].file()) {
      // What is gathered so far shares a segment with the file's first bytes.
      if (!co_await writer_.write(std::span(buffers.data(), used), MSG_MORE)) co_return false;
      used = 0;
      if (!co_await send_span(*span)) {
        cut_socket();
        co_return false;
      }
    } else {
      buffers[used++] = asio::buffer(chunks[i].bytes());
    }
    if (chunked) buffers[used++] = asio::buffer(kCrlf);
  }
  co_return co_await writer_.write(std::span(buffers.data(), used), 0);
}

void Connection::settle_delivery(bool taken) {
  auto delivered = std::exchange(undelivered_, nullptr);
  grace_end_ = Clock::time_point::max();
  const bool counts = !tail_ || context_->tails.close(std::exchange(tail_, nullptr), taken);
  if (taken && counts && delivered) delivered();
}

asio::awaitable<void> Connection::refuse(unsigned status) {
  static const std::pair<std::string, std::string> kNoBody[] = {{"Content-Length", "0"}};
  write_head(head_, status, kNoBody, {11, false, false});
  if (!co_await writer_.write(asio::buffer(head_))) co_return;
  co_await linger();
}

// Ends the sending side, then reads and drops what the client still sends
// for a while, so that closing does not reset the connection under an answer
// the client has not read yet. False when the client reset the connection.
asio::awaitable<bool> Connection::linger() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    buffer_.clear();
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    if (ec) co_return ec != asio::error::connection_reset;
    dropped += n;
  }
  co_return true;
}

}  // namespace oxlet
