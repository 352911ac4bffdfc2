#include "file_server/server.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/fault.hpp"
#include "file_server/handler.hpp"
#include "runtime/runtime.hpp"

namespace oxlet {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One sendfile(2) call sends at most this much, and the task yields between
// calls, so one fast download cannot hold a thread while other clients wait.
constexpr std::size_t kSendfileChunk = 2 * 1024 * 1024;
// File bodies up to this size go out in the same write as the header.
constexpr std::size_t kSmallBody = 32 * 1024;
// The first read of a request.
constexpr std::size_t kReadChunk = 4096;
// After a refusal the rest of what the client sends is read and dropped for
// a while: closing with unread data would reset the connection, and the
// client might lose the refusal.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1024 * 1024;

// The Date header's value, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; formatted
// by hand because strftime follows the locale.
std::string_view http_date() {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    auto two = [](int v) {
      return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    };
    text.clear();
    text.append(kDays[static_cast<size_t>(tm.tm_wday) % 7]).append(", ").append(two(tm.tm_mday));
    text.append(" ").append(kMonths[static_cast<size_t>(tm.tm_mon) % 12]).append(" ");
    text.append(std::to_string(tm.tm_year + 1900)).append(" ").append(two(tm.tm_hour));
    text.append(":").append(two(tm.tm_min)).append(":").append(two(tm.tm_sec)).append(" GMT");
    cached_second = now;
  }
  return text;
}

}  // namespace

class Connection;

struct FileServer::State : std::enable_shared_from_this<FileServer::State> {
  State(Runtime& rt, tcp::acceptor listener, ShareHandles handles, ServerLimits server_limits)
      : runtime(rt),
        shares(std::move(handles)),
        limits(server_limits),
        strand(asio::make_strand(rt.executor())),
        acceptor(std::move(listener)),
        retry_timer(strand) {}

  // `self` keeps the state alive for as long as the loop runs.
  asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  void forget(std::uint64_t id);
  template <class Action>
  void close_all(Action action);

  Runtime& runtime;
  const ShareHandles shares;
  const ServerLimits limits;
  // Every use of the acceptor and the retry timer runs on this strand.
  const asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // guards what follows
  bool accept_done = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

// One accepted connection: reads a request, lets handle_request decide the
// answer, sends it, and again while the client keeps the connection alive.
// Everything it does runs on its own strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<FileServer::State> server, tcp::socket socket, std::uint64_t id)
      : server_(std::move(server)),
        executor_(socket.get_executor()),
        socket_(std::move(socket)),
        watchdog_(executor_),
        id_(id),
        buffer_(server_->limits.header_limit + 4 * kReadChunk) {}

  const asio::any_io_executor& executor() const { return executor_; }

  // `self` keeps the connection alive for as long as the task runs.
  asio::awaitable<void> run(std::shared_ptr<Connection> self);

  // Stop: a connection waiting for a request closes; one that is answering
  // finishes its answer and then closes.
  void on_stop() {
    if (reading_) close_socket();
  }
  void on_cancel() { close_socket(); }

 private:
  asio::awaitable<bool> read_request(http::request_parser<http::string_body>& parser, bool first);
  asio::awaitable<bool> read_more();
  asio::awaitable<bool> send(Response& response, bool head, unsigned version, bool keep_alive);
  asio::awaitable<bool> send_file(int file, std::uint64_t from, std::uint64_t length);
  asio::awaitable<bool> send_span(const FileSpan& span);
  asio::awaitable<bool> send_stream(StreamBody& body, bool chunked);
  asio::awaitable<bool> write_all(asio::const_buffer first, asio::const_buffer second = {},
                                  asio::const_buffer third = {}, int flags = 0,
                                  bool scratch = false);
  // `scratch`: the buffers are this thread's scratch space, valid only until
  // the coroutine first suspends.
  asio::awaitable<bool> write_buffers(std::span<asio::const_buffer> pending, int flags = 0,
                                      bool scratch = false);
  // One non-blocking send of what `buffers` hold: the bytes taken (0 when the
  // socket is full), or kSendFailed.
  static constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);
  std::size_t try_send(std::span<const asio::const_buffer> buffers, int flags);
  asio::awaitable<void> refuse(unsigned status);
  void build_head(unsigned status, const Response* response, unsigned version, bool keep_alive);

  void set_deadline(std::chrono::milliseconds from_now);
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  void arm_watchdog(Clock::time_point at);
  void on_watchdog(const boost::system::error_code& ec);
  void close_socket();
  void cut_socket();

  std::shared_ptr<FileServer::State> server_;
  const asio::any_io_executor executor_;
  tcp::socket socket_;
  // One timer per connection; it wakes at the earliest deadline set and
  // closes the socket if that deadline has not moved on meanwhile.
  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  const std::uint64_t id_;
  bool reading_ = false;
  bool done_ = false;
  // What has arrived of the next request; empty (and given back) while the
  // connection waits, so an idle connection holds no buffer.
  boost::beast::flat_buffer buffer_;
  std::string head_;  // the response header, reused
};

// This thread's scratch space: what a read brings in before it is appended to
// a connection's buffer, and small file bodies, which are read here and sent
// at once; only what the socket does not take at once is copied for the
// connection.
char* scratch_buffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kSmallBody);
  return buffer.get();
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

void Connection::on_watchdog(const boost::system::error_code& ec) {
  // Aborted: replaced by an earlier deadline, or the connection is done.
  if (ec == asio::error::operation_aborted || done_) return;
  armed_ = Clock::time_point::max();
  if (Clock::now() >= deadline_) {
    close_socket();
  } else if (deadline_ != Clock::time_point::max()) {
    arm_watchdog(deadline_);
  }
}

void Connection::close_socket() {
  boost::system::error_code ignored;
  if (!socket_.is_open()) return;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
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

  bool first = true;
  for (;;) {
    reading_ = true;
    if (server_->stopping.load()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(server_->limits.header_limit));
    parser.body_limit(server_->limits.body_limit);
    const bool got = co_await read_request(parser, first);
    reading_ = false;
    clear_deadline();
    if (!got) break;
    first = false;

    const auto& message = parser.get();
    Request request{message.method_string(), message.target(), std::nullopt};
    if (auto range = message.find(http::field::range); range != message.end()) {
      request.range = range->value();
    }
    Response response =
        co_await handle_request(request, server_->shares, server_->runtime.blocking());
    const bool head = message.method() == http::verb::head;
    bool keep_alive = message.keep_alive() && !server_->stopping.load();
    // An HTTP/1.0 client knows no chunks: the end of the connection ends the body.
    if (std::holds_alternative<StreamBody>(response.body) && message.version() < 11 && !head) {
      keep_alive = false;
    }
    const bool sent = co_await send(response, head, message.version(), keep_alive);
    if (!sent || !keep_alive) break;
  }

  done_ = true;
  watchdog_.cancel();
  close_socket();
  server_->forget(id_);
}

asio::awaitable<bool> Connection::read_request(http::request_parser<http::string_body>& parser,
                                               bool first) {
  const ServerLimits& limits = server_->limits;
  // The time for a request counts from its first byte, so an idle kept-alive
  // connection gets the idle timeout and a slow sender the request timeout.
  set_deadline(buffer_.size() == 0 ? (first ? limits.request_timeout : limits.idle_timeout)
                                   : limits.request_timeout);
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
    if (!ec && parser.is_done()) co_return true;
    if (!ec && buffer_.size() + kReadChunk > buffer_.max_size()) ec = http::error::buffer_overflow;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await refuse(431);
      } else if (ec == http::error::body_limit) {
        co_await refuse(413);
      } else {
        co_await refuse(400);
      }
      co_return false;
    }
    // The end of the stream before a whole request closes without an answer.
    if (!co_await read_more()) co_return false;
    set_deadline(limits.request_timeout);
  }
}

// Appends what the socket has to the buffer, waiting until it has something.
// False at the end of the stream or on an error.
asio::awaitable<bool> Connection::read_more() {
  for (;;) {
    char* landing = scratch_buffer();
    const ssize_t n = ::recv(socket_.native_handle(), landing, kReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      asio::buffer_copy(buffer_.prepare(got), asio::buffer(landing, got));
      buffer_.commit(got);
      co_return true;
    }
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // Nothing yet: wait without holding a buffer.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return false;
  }
}

void Connection::build_head(unsigned status, const Response* response, unsigned version,
                            bool keep_alive) {
  head_.clear();
  head_.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  head_.append(http::obsolete_reason(http::int_to_status(status))).append("\r\n");
  if (response) {
    for (const auto& [name, value] : response->headers) {
      head_.append(name).append(": ").append(value).append("\r\n");
    }
    if (std::holds_alternative<StreamBody>(response->body) && version >= 11) {
      head_.append("Transfer-Encoding: chunked\r\n");
    }
  } else {
    head_.append("Content-Length: 0\r\n");
  }
  head_.append("Date: ").append(http_date()).append("\r\n");
  if (!keep_alive) {
    head_.append("Connection: close\r\n");
  } else if (version < 11) {
    head_.append("Connection: keep-alive\r\n");
  }
  head_.append("\r\n");
}

asio::awaitable<bool> Connection::send(Response& response, bool head, unsigned version,
                                       bool keep_alive) {
  build_head(response.status, &response, version, keep_alive);
  if (auto* text = std::get_if<std::string>(&response.body)) {
    if (head) co_return co_await write_all(asio::buffer(head_));
    co_return co_await write_all(asio::buffer(head_), asio::buffer(*text));
  }

  if (auto* stream = std::get_if<StreamBody>(&response.body)) {
    // For HEAD the producer is never started.
    if (head) co_return co_await write_all(asio::buffer(head_));
    co_return co_await send_stream(*stream, version >= 11);
  }

  FileBody& file = std::get<FileBody>(response.body);
  if (head || file.length == 0) co_return co_await write_all(asio::buffer(head_));
  if (file.length > kSmallBody) {
    // MSG_MORE lets the header share a segment with the first file bytes.
    if (!co_await write_all(asio::buffer(head_), {}, {}, MSG_MORE)) co_return false;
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
      co_await write_all(asio::buffer(head_), asio::buffer(small, have), {}, 0, /*scratch=*/true);
  co_return written && !read_failed;
}

asio::awaitable<bool> Connection::send_file(int file, std::uint64_t from, std::uint64_t length) {
  off_t offset = static_cast<off_t>(from);
  std::uint64_t remaining = length;
  set_deadline(server_->limits.stall_timeout);
  while (remaining > 0) {
    if (!socket_.is_open()) co_return false;
    const std::size_t want = remaining < kSendfileChunk ? remaining : kSendfileChunk;
    const ssize_t n = ::sendfile(socket_.native_handle(), file, &offset, want);
    if (n > 0) {
      remaining -= static_cast<std::uint64_t>(n);
      set_deadline(server_->limits.stall_timeout);
      if (remaining > 0) co_await asio::post(executor_, asio::use_awaitable);
    } else if (n == 0) {
      co_return false;  // the file became shorter than announced
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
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
  struct stat now {};
  if (::fstat(span.file->get(), &now) != 0) co_return false;
  auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  co_return now.st_size == span.size&& ns(now.st_mtim) == span.modified&& ns(now.st_ctim) ==
      span.changed;
}

asio::awaitable<bool> Connection::send_stream(StreamBody& body, bool chunked) {
  // The header goes out at once: the client sees the download start even
  // when the first chunk takes a while.
  if (!co_await write_all(asio::buffer(head_))) co_return false;
  // Dropped on every way out, which stops the producer at its next send.
  ChunkReceiver receiver = body.start();
  body.start = nullptr;
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  // Chunks already waiting go out together: one system call, not one each.
  constexpr std::size_t kGather = 4;
  std::array<Chunk, kGather> chunks;
  std::array<std::array<char, 24>, kGather> size_lines{};
  std::array<asio::const_buffer, 3 * kGather> buffers;
  for (;;) {
    // Waiting for the producer is no stall of the client's.
    clear_deadline();
    auto [ec, chunk] = co_await receiver.async_receive(kTuple);
    if (ec == asio::error::eof) {
      if (!chunked) co_return true;
      co_return co_await write_all(asio::buffer(kLastChunk));
    }
    if (ec) {
      // The producer broke off: the client must not see a complete body.
      cut_socket();
      co_return false;
    }
    chunks[0] = std::move(chunk);
    std::size_t count = 1;
    while (count < kGather) {
      std::optional<Chunk> more = receiver.try_receive();
      if (!more) break;
      chunks[count++] = std::move(*more);
    }
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (chunked) {
        const int n =
            std::snprintf(size_lines[i].data(), size_lines[i].size(), "%zx\r\n", chunks[i].size());
        buffers[used++] = asio::const_buffer(size_lines[i].data(), static_cast<std::size_t>(n));
      }
      if (const FileSpan* span = chunks[i].file()) {
        // What is gathered so far shares a segment with the file's first bytes.
        if (!co_await write_buffers(std::span(buffers.data(), used), MSG_MORE)) co_return false;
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
    if (!co_await write_buffers(std::span(buffers.data(), used))) co_return false;
    // Sent chunks are not kept while the next ones are awaited.
    for (std::size_t i = 0; i < count; ++i) chunks[i] = Chunk();
  }
}

asio::awaitable<bool> Connection::write_all(asio::const_buffer first, asio::const_buffer second,
                                            asio::const_buffer third, int flags, bool scratch) {
  std::array<asio::const_buffer, 3> pending{first, second, third};
  co_return co_await write_buffers(pending, flags, scratch);
}

asio::awaitable<bool> Connection::write_buffers(std::span<asio::const_buffer> pending, int flags,
                                                bool scratch) {
  std::size_t left = 0;
  for (const auto& buffer : pending) left += buffer.size();
  // Most answers go out in this first send, before anything can suspend:
  // the buffers may then be scratch space of this thread.
  std::size_t sent = try_send(pending, flags);
  if (sent == kSendFailed) co_return false;
  left -= sent;
  if (left == 0) co_return true;

  // The socket is full. Scratch space of this thread is copied first: the
  // coroutine may resume on another thread.
  std::string rest;
  std::array<asio::const_buffer, 1> rest_buffer;
  if (scratch) {
    rest.reserve(left);
    for (const auto& buffer : pending) {
      const std::size_t skip = std::min(sent, buffer.size());
      rest.append(static_cast<const char*>(buffer.data()) + skip, buffer.size() - skip);
      sent -= skip;
    }
    rest_buffer[0] = asio::buffer(rest);
    pending = rest_buffer;
    sent = 0;
  }
  for (;;) {
    for (auto& buffer : pending) {
      const std::size_t used = std::min(sent, buffer.size());
      buffer += used;
      sent -= used;
    }
    if (left == 0) co_return true;
    set_deadline(server_->limits.stall_timeout);
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    if (ec) co_return false;
    sent = try_send(pending, flags);
    if (sent == kSendFailed) co_return false;
    left -= sent;
  }
}

std::size_t Connection::try_send(std::span<const asio::const_buffer> buffers, int flags) {
  std::array<iovec, 16> iov{};
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (buffer.size() == 0) continue;
    if (count == iov.size()) fatal("file server: too many buffers in one send");
    iov[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n =
        ::sendmsg(socket_.native_handle(), &message, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return kSendFailed;
  }
}

asio::awaitable<void> Connection::refuse(unsigned status) {
  build_head(status, nullptr, 11, false);
  if (!co_await write_all(asio::buffer(head_))) co_return;
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(std::chrono::duration_cast<std::chrono::milliseconds>(kLingerTime));
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    buffer_.clear();
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), kTuple);
    if (ec) break;
    dropped += n;
  }
}

asio::awaitable<void> FileServer::State::accept_loop(std::shared_ptr<State> /*self*/) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(runtime.io())), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping.load() || !acceptor.is_open()) break;
      // Out of descriptors or memory: wait instead of spinning on the error.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        retry_timer.expires_after(std::chrono::milliseconds(100));
        co_await retry_timer.async_wait(kTuple);
      }
      continue;
    }

    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex);
      if (stopping.load()) break;
      connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), next_id);
      connections.emplace(next_id++, connection);
    }
    asio::co_spawn(connection->executor(), connection->run(connection), abort_on_exception{});
  }

  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::lock_guard lock(mutex);
  accept_done = true;
}

void FileServer::State::forget(std::uint64_t id) {
  std::lock_guard lock(mutex);
  connections.erase(id);
}

template <class Action>
void FileServer::State::close_all(Action action) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    stopping.store(true);
    for (const auto& [id, weak] : connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  asio::post(strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->retry_timer.cancel();
  });
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection, action] { (connection.get()->*action)(); });
  }
}

std::shared_ptr<FileServer> FileServer::start(Runtime& runtime, tcp::acceptor listener,
                                              ShareHandles shares, ServerLimits limits) {
  auto state = std::make_shared<State>(runtime, std::move(listener), std::move(shares), limits);
  boost::system::error_code ec;
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) fatal("file server: listener has no local address: " + ec.message());
  asio::co_spawn(state->strand, state->accept_loop(state), abort_on_exception{});
  return std::make_shared<FileServer>(std::move(state));
}

std::uint16_t FileServer::port() const { return state_->port; }

void FileServer::stop() { state_->close_all(&Connection::on_stop); }

void FileServer::cancel() { state_->close_all(&Connection::on_cancel); }

bool FileServer::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->accept_done && state_->connections.empty();
}

}  // namespace oxlet
