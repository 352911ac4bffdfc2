#pragma once
// The loopback HTTP server behind the share proxies: it accepts connections,
// reads one request at a time per connection and sends the answers that
// handle_request decides.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "shares/share_items.hpp"

namespace oxlet {

class Runtime;

// What one connection may cost before it is cut.
struct ServerLimits {
  // Request line and headers together; a longer head is refused with 431.
  std::size_t header_limit = 64 * 1024;
  // A request body (none is used) is read and dropped up to this size;
  // a larger one is refused with 413.
  std::size_t body_limit = 16 * 1024;
  // From a new connection, or from the first byte of a request on a kept-alive
  // one, until the whole request has arrived.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A write that makes no progress at all. Downloads have no overall limit.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
};

class FileServer {
 public:
  // Serves /files on `listener` (bound and listening) with one task per
  // connection on the runtime's task pool. The server runs until stop() or
  // cancel(); dropping the handle does neither. The process must ignore
  // SIGPIPE (its start-up does): a client that leaves in the middle of a
  // sendfile(2) raises it, and sendfile has no flag against it.
  static std::shared_ptr<FileServer> start(Runtime& runtime,
                                           boost::asio::ip::tcp::acceptor listener,
                                           ShareHandles shares, ServerLimits limits = {});

  std::uint16_t port() const;

  // Stops accepting and closes the connections that wait for a request;
  // answers in progress finish, without keep-alive. Any thread, any number of
  // times, returns at once.
  void stop();
  // Stops accepting and cuts every connection now. Any thread, returns at once.
  void cancel();
  // The listener and every connection are closed and their tasks have ended.
  bool finished() const;

  struct State;
  explicit FileServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oxlet
