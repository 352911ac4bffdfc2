#pragma once
// The loopback HTTP server behind the share proxies: it accepts connections
// (here), and each connection (connection.hpp) reads one request at a time and
// sends the answer that handle_request decides.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "file_server/server_limits.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

class Runtime;

// A listener on 127.0.0.1 at a port of the system's choice, close-on-exec
// from its first moment: Asio opens and accepts without SOCK_CLOEXEC, and a
// process that some library starts meanwhile (the web view's helpers) would
// hold the port open, and take connections, for as long as it lives.
std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code> open_loopback_listener(
    boost::asio::io_context& io);

class FileServer {
 public:
  // Serves /files on `listener` (bound and listening, see
  // open_loopback_listener) with one task per connection on the runtime's
  // task pool; connections are accepted close-on-exec. The server runs until stop() or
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
  // The connections open now, parked ones too.
  std::size_t connection_count() const;
  // The kept-alive connections parked between requests (ServerLimits::park_after).
  std::size_t parked_count() const;

  struct State;
  explicit FileServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace oxlet
