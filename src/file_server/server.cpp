#include "file_server/server.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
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
// track of them so that stop() and cancel() reach every one. It also holds the
// parked connections: their sockets in an epoll set of their own, watched on
// the listener's strand, and their wake times under one timer.
struct FileServer::State : std::enable_shared_from_this<FileServer::State> {
  using Clock = ParkedConnection::Clock;

  State(Runtime& rt, tcp::acceptor listener, ShareHandles handles, ServerLimits server_limits)
      : runtime(rt),
        context(std::make_shared<ConnectionContext>(std::move(handles), server_limits,
                                                    rt.blocking(), rt.sends())),
        strand(asio::make_strand(rt.executor())),
        acceptor(std::move(listener)),
        retry_timer(strand),
        park_watch(strand),
        park_timer(strand),
        max_connections(cap_for(server_limits)) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) fatal("file server: epoll_create1: " + last_error().message());
    park_watch.assign(epoll);
  }

  // `self` keeps the state alive for as long as the loop runs.
  asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept_next();
  asio::awaitable<void> park_watch_loop(std::shared_ptr<State> self);
  asio::awaitable<void> park_timer_loop(std::shared_ptr<State> self);
  void spawn(std::uint64_t id, const std::shared_ptr<Connection>& connection);
  // On the connection's strand, once its task has ended: forgets it, or
  // parks what it keeps.
  void ended(std::uint64_t id, Connection& connection);
  // On the listener's strand.
  void revive(std::uint64_t id);
  template <class Action>
  void close_all(Action action);

  Runtime& runtime;
  const std::shared_ptr<ConnectionContext> context;
  // Every use of the acceptor and the retry timer runs on this strand.
  const asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  // Also waited on, without expiry, while the connections are at their cap.
  asio::steady_timer retry_timer;

  // Readable when a parked socket has something (data, end or error).
  asio::posix::stream_descriptor park_watch;
  // Expires at the earliest wake of a parked connection.
  asio::steady_timer park_timer;
  const std::size_t max_connections;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards what follows
  bool accept_done = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  // Parked connections count against max_connections as the others do.
  std::unordered_map<std::uint64_t, ParkedConnection> parked;
  std::set<std::pair<Clock::time_point, std::uint64_t>> wakes;  // of `parked`
  Clock::time_point park_timer_at = Clock::time_point::max();
  std::size_t open_count() const { return connections.size() + parked.size(); }
};

asio::awaitable<void> FileServer::State::accept_loop(std::shared_ptr<State> /*self*/) {
  for (;;) {
    bool full = false;
    {
      std::lock_guard lock(mutex);
      full = open_count() >= max_connections;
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
    spawn(id, connection);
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

void FileServer::State::spawn(std::uint64_t id, const std::shared_ptr<Connection>& connection) {
  // The connection is forgotten, or parked, once its task has ended.
  asio::co_spawn(connection->executor(), connection->run(connection),
                 [self = shared_from_this(), id, connection](std::exception_ptr e) {
                   abort_on_exception{}(e);
                   self->ended(id, *connection);
                 });
}

void FileServer::State::ended(std::uint64_t id, Connection& connection) {
  std::optional<ParkedConnection> record = connection.take_parked();
  bool wake_timer = false;
  {
    std::lock_guard lock(mutex);
    const bool was_full = open_count() >= max_connections;
    connections.erase(id);
    if (record && !context->stopping.load()) {
      epoll_event watch{};
      watch.events = EPOLLIN | EPOLLRDHUP;
      watch.data.u64 = id;
      if (::epoll_ctl(park_watch.native_handle(), EPOLL_CTL_ADD, record->socket.get(), &watch) ==
          0) {
        const Clock::time_point wake = record->wake();
        wakes.emplace(wake, id);
        parked.emplace(id, std::move(*record));
        record.reset();
        wake_timer = wake < park_timer_at;
      }
    }
    if (was_full && open_count() < max_connections) {
      asio::post(strand, [self = shared_from_this()] { self->retry_timer.cancel(); });
    }
  }
  // Not parked (the server stops, or the socket could not be watched): closed
  // as a waiting connection is.
  if (record) record->close(context->tails);
  if (wake_timer) asio::post(strand, [self = shared_from_this()] { self->park_timer.cancel(); });
}

void FileServer::State::revive(std::uint64_t id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex);
    const auto found = parked.find(id);
    if (found == parked.end()) return;
    ParkedConnection record = std::move(found->second);
    parked.erase(found);
    wakes.erase({record.wake(), id});
    ::epoll_ctl(park_watch.native_handle(), EPOLL_CTL_DEL, record.socket.get(), nullptr);
    tcp::socket socket(asio::any_io_executor(asio::make_strand(runtime.io())));
    boost::system::error_code ec;
    socket.assign(tcp::v4(), record.socket.get(), ec);
    if (ec) {
      record.close(context->tails);
      return;
    }
    record.socket.release();
    connection = std::make_shared<Connection>(context, std::move(socket));
    connection->resume(std::move(record));
    connections.emplace(id, connection);
  }
  spawn(id, connection);
}

asio::awaitable<void> FileServer::State::park_watch_loop(std::shared_ptr<State> /*self*/) {
  std::array<epoll_event, 64> ready{};
  for (;;) {
    auto [ec] = co_await park_watch.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    if (ec || context->stopping.load()) co_return;
    const int count =
        ::epoll_wait(park_watch.native_handle(), ready.data(), static_cast<int>(ready.size()), 0);
    for (int i = 0; i < count; ++i) revive(ready[static_cast<std::size_t>(i)].data.u64);
  }
}

asio::awaitable<void> FileServer::State::park_timer_loop(std::shared_ptr<State> /*self*/) {
  for (;;) {
    std::vector<std::uint64_t> due;
    Clock::time_point next = Clock::time_point::max();
    {
      std::lock_guard lock(mutex);
      if (context->stopping.load()) co_return;
      const auto now = Clock::now();
      for (const auto& [wake, id] : wakes) {
        if (wake > now) {
          next = wake;
          break;
        }
        due.push_back(id);
      }
      park_timer_at = next;
    }
    if (!due.empty()) {
      for (const std::uint64_t id : due) revive(id);
      continue;
    }
    park_timer.expires_at(next);
    co_await park_timer.async_wait(kTuple);  // expired, or an earlier wake came
  }
}

template <class Action>
void FileServer::State::close_all(Action action) {
  std::vector<std::shared_ptr<Connection>> open;
  std::vector<ParkedConnection> waiting;
  {
    std::lock_guard lock(mutex);
    context->stopping.store(true);
    for (const auto& [id, weak] : connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
    for (auto& [id, record] : parked) waiting.push_back(std::move(record));
    parked.clear();
    wakes.clear();
  }
  // Parked connections wait for a request: stop() closes them as cancel() does.
  for (ParkedConnection& record : waiting) record.close(context->tails);
  asio::post(strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->retry_timer.cancel();
    self->park_watch.close(ignored);  // nothing is parked any more
    self->park_timer.cancel();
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
  asio::co_spawn(state->strand, state->park_watch_loop(state), abort_on_exception{});
  asio::co_spawn(state->strand, state->park_timer_loop(state), abort_on_exception{});
  return std::make_shared<FileServer>(std::move(state));
}

std::uint16_t FileServer::port() const { return state_->port; }

void FileServer::stop() { state_->close_all(&Connection::on_stop); }

void FileServer::cancel() { state_->close_all(&Connection::on_cancel); }

bool FileServer::finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->accept_done && state_->open_count() == 0;
}

std::size_t FileServer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_count();
}

std::size_t FileServer::parked_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->parked.size();
}

}  // namespace oxlet
