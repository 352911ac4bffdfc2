#include "file_server/server.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fault.hpp"
#include "base/unique_fd.hpp"
#include "file_server/connection.hpp"
#include "runtime/runtime.hpp"

namespace oxlet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

std::size_t cap_for(const ServerLimits& limits) {
  if (limits.max_connections != 0) return limits.max_connections;
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0) return connection_cap(1024);
  return connection_cap(descriptors.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 22
                                                              : descriptors.rlim_cur);
}

}  // namespace

// The listener: accepts connections, each with a strand of its own, and keeps
// track of them so that stop() and cancel() reach every one.
struct FileServer::State : std::enable_shared_from_this<FileServer::State> {
  State(Runtime& rt, tcp::acceptor listener, ShareHandles handles, ServerLimits server_limits)
      : runtime(rt),
        context(
            std::make_shared<ConnectionContext>(std::move(handles), server_limits, rt.blocking())),
        strand(asio::make_strand(rt.executor())),
        acceptor(std::move(listener)),
        retry_timer(strand),
        max_connections(cap_for(server_limits)) {}

  // `self` keeps the state alive for as long as the loop runs.
  asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept_next();
  void forget(std::uint64_t id);
  template <class Action>
  void close_all(Action action);

  Runtime& runtime;
  const std::shared_ptr<ConnectionContext> context;
  // Every use of the acceptor and the retry timer runs on this strand.
  const asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // Also waited on, without expiry, while the connections are at their cap.
  asio::steady_timer retry_timer;
  const std::size_t max_connections;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards what follows
  bool accept_done = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

asio::awaitable<void> FileServer::State::accept_loop(std::shared_ptr<State> /*self*/) {
  for (;;) {
    bool full = false;
    {
      std::lock_guard lock(mutex);
      full = connections.size() >= max_connections;
    }
    if (full) {
      // Not accepting leaves new connections in the listen queue; the end
      // of a connection, stop() and cancel() wake this.
      if (context->stopping.load() || !acceptor.is_open()) break;
      retry_timer.expires_at(asio::steady_timer::time_point::max());
      co_await retry_timer.async_wait(kTuple);
      continue;
    }
    auto [ec, socket] = co_await accept_next();
    if (ec) {
      if (ec == asio::error::operation_aborted || context->stopping.load() || !acceptor.is_open()) {
        break;
      }
      // Out of descriptors or memory: wait instead of spinning on the error.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec.value() == ENFILE) {
        retry_timer.expires_after(std::chrono::milliseconds(100));
        co_await retry_timer.async_wait(kTuple);
      }
      continue;
    }

    std::shared_ptr<Connection> connection;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (context->stopping.load()) break;
      connection = std::make_shared<Connection>(context, std::move(socket));
      id = next_id++;
      connections.emplace(id, connection);
    }
    // The connection is forgotten once its task has ended, socket closed.
    asio::co_spawn(connection->executor(), connection->run(connection),
                   [self = shared_from_this(), id](std::exception_ptr e) {
                     abort_on_exception{}(e);
                     self->forget(id);
                   });
  }

  boost::system::error_code ignored;
  acceptor.close(ignored);
  std::lock_guard lock(mutex);
  accept_done = true;
}

// accept4(2) instead of Asio's accept, which leaves the new descriptor
// inheritable until it could be marked: a fork elsewhere in between would
// carry the connection off.
asio::awaitable<std::pair<boost::system::error_code, tcp::socket>>
FileServer::State::accept_next() {
  tcp::socket socket(asio::any_io_executor(asio::make_strand(runtime.io())));
  for (;;) {
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      boost::system::error_code ec;
      socket.assign(tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      co_return std::pair{ec, std::move(socket)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return std::pair{last_error(), std::move(socket)};
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) co_return std::pair{ec, std::move(socket)};
  }
}

void FileServer::State::forget(std::uint64_t id) {
  std::lock_guard lock(mutex);
  const bool was_full = connections.size() >= max_connections;
  connections.erase(id);
  if (was_full) {
    asio::post(strand, [self = shared_from_this()] { self->retry_timer.cancel(); });
  }
}

template <class Action>
void FileServer::State::close_all(Action action) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    context->stopping.store(true);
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

std::expected<tcp::acceptor, boost::system::error_code> open_loopback_listener(
    asio::io_context& io) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(last_error());
  }
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd.get(), ec);
  if (ec) return std::unexpected(ec);
  fd.release();
  return acceptor;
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

std::size_t FileServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace oxlet
