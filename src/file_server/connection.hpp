#pragma once
// One accepted connection of the file server: reads a request, lets
// handle_request decide the answer, sends it, and again while the client
// keeps the connection alive. Everything it does runs on its own strand; its
// deadlines are kept by one timer.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "archive/chunk_channel.hpp"
#include "base/unique_fd.hpp"
#include "file_server/response.hpp"
#include "file_server/server_limits.hpp"
#include "file_server/socket_writer.hpp"
#include "file_server/tail_answers.hpp"
#include "file_server/writer_slots.hpp"
#include "runtime/blocking_pool.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

// What the listener shares with every connection it accepted.
struct ConnectionContext {
  ConnectionContext(ShareHandles handles, ServerLimits server_limits, BlockingPool& pool,
                    BlockingPool& send_pool)
      : shares(std::move(handles)),
        limits(server_limits),
        blocking(pool),
        sends(send_pool),
        archive_writers(server_limits.archive_writers) {}

  const ShareHandles shares;
  const ServerLimits limits;
  BlockingPool& blocking;
  // Where large bodies are sent from (Runtime::sends).
  BlockingPool& sends;
  const WriterSlots archive_writers;
  const TailAnswers tails;
  // Set when the server stops: no connection starts another request.
  std::atomic<bool> stopping{false};
};

// What a parked connection keeps: its socket, watched by the server instead
// of by a task of its own, its idle deadline, and an answer whose delivery is
// not yet settled. The server revives it as a Connection (resume) when the
// socket has something, or when the deadline or the answer's grace is due.
struct ParkedConnection {
  using Clock = std::chrono::steady_clock;

  UniqueFd socket;
  Clock::time_point deadline;
  std::move_only_function<void()> undelivered;
  std::shared_ptr<TailAnswers::Answer> tail;
  Clock::time_point grace_end = Clock::time_point::max();

  // When the server must revive it even if the client sends nothing.
  Clock::time_point wake() const {
    return undelivered && grace_end < deadline ? grace_end : deadline;
  }
  // Closed from here while the client kept it (the server stops): an answer
  // still awaiting its client counts, as on a connection that is not parked.
  void close(const TailAnswers& tails);
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket`'s executor must be a strand of its own.
  Connection(std::shared_ptr<const ConnectionContext> context, boost::asio::ip::tcp::socket socket);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Serves the connection until it ends, and closes it, or until it has been
  // quiet for `park_after` between requests: then the task ends with the
  // socket open and take_parked() hands over what it keeps. `self` keeps the
  // connection alive for as long as the task runs.
  boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);

  // Before run(): carries on where a parked connection stopped, with its
  // deadline and its unsettled answer.
  void resume(ParkedConnection parked);
  // After run() has ended: what a parked connection keeps, its socket taken
  // from this object; none when the connection ended (then it is closed).
  std::optional<ParkedConnection> take_parked();

  // Run on the connection's executor. Stop: a connection waiting for a request
  // closes; one that is answering finishes its answer and then closes.
  // Cancel: closes at once.
  void on_stop() {
    if (reading_) close_socket();
  }
  void on_cancel() { close_socket(); }

 private:
  using Clock = std::chrono::steady_clock;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  enum class Read { request, end, park };
  boost::asio::awaitable<Read> read_request(Parser& parser, bool first);
  boost::asio::awaitable<Read> read_more(bool may_park);
  boost::asio::awaitable<bool> send(Response& response, bool head, unsigned version,
                                    bool keep_alive);
  boost::asio::awaitable<bool> send_file(int file, std::uint64_t from, std::uint64_t length);
  boost::asio::awaitable<bool> send_span(const FileSpan& span);
  boost::asio::awaitable<bool> send_stream(StreamBody& body, bool chunked);
  boost::asio::awaitable<bool> send_chunks(std::span<const Chunk> chunks, bool chunked);
  boost::asio::awaitable<void> refuse(unsigned status);
  boost::asio::awaitable<bool> linger();
  void settle_delivery(bool taken);

  void set_deadline(std::chrono::milliseconds from_now);
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  void arm_watchdog(Clock::time_point at);
  void on_watchdog(const boost::system::error_code& ec);
  void close_socket();
  void cut_socket();

  const std::shared_ptr<const ConnectionContext> context_;
  const boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::socket socket_;
  SocketWriter writer_;
  // One timer per connection; it wakes at the earliest deadline set and
  // closes the socket if that deadline has not moved on meanwhile.
  boost::asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool reading_ = false;
  bool done_ = false;
  // Between requests: when the connection is parked unless a byte comes.
  Clock::time_point park_at_ = Clock::time_point::max();
  bool park_due_ = false;  // the watchdog cancelled the wait to park
  bool parked_ = false;    // the task ended to park
  bool resumed_ = false;   // revived: its idle deadline is the parked one
  // A send-pool call is under way with the socket's descriptor: a close
  // meanwhile only shuts the socket down (which ends the call), and the
  // descriptor is closed once the call is back, so that its number cannot
  // pass to another file under a call still queued.
  bool in_pool_call_ = false;
  bool close_after_pool_call_ = false;
  // What has arrived of the next request; empty (and given back) while the
  // connection waits, so an idle connection holds no buffer.
  boost::beast::flat_buffer buffer_;
  std::string head_;  // the response header, reused
  // The `when_delivered` of an answer sent whole, until the client shows
  // whether it took it: a client that reads what it asked for sends its next
  // request or closes in order (or, as a browser, keeps the connection open
  // and quiet for `delivery_grace` with every byte acknowledged); one that
  // drops what it has not read (a probe that wanted only the head, a range
  // cut short by a client that split its download again) resets the
  // connection, even when the whole answer was already in the socket buffers.
  std::move_only_function<void()> undelivered_;
  std::shared_ptr<TailAnswers::Answer> tail_;  // of `undelivered_`, or of the answer being sent
  Clock::time_point grace_end_ = Clock::time_point::max();  // for `undelivered_`
};

}  // namespace oxlet
