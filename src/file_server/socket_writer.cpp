/*
 * Gathers several buffers into one sendmsg call and carries a partly sent write on until it is
 * whole or fails. Each write tries one send first and enters the wait loop in finish only with
 * what is left over. That loop trims the buffer list in place as bytes go out, so the memory
 * behind it must last until the write ends. This is why write_scratch copies its remainder first.
 */
#include "file_server/socket_writer.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <string>

#include "base/fault.hpp"

namespace oxlet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::size_t total_size(std::span<const asio::const_buffer> buffers) {
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  return total;
}

}  // namespace

asio::awaitable<bool> SocketWriter::write(asio::const_buffer first, asio::const_buffer second,
                                          asio::const_buffer third, int flags) {
  // The array lives in the coroutine frame, so the span over it holds until the inner write ends.
  std::array<asio::const_buffer, 3> pending{first, second, third};
  co_return co_await write(pending, flags);
}

asio::awaitable<bool> SocketWriter::write(std::span<asio::const_buffer> pending, int flags) {
  const std::size_t left = total_size(pending);
  const std::size_t sent = try_send(pending, flags);
  // kSendFailed is the largest size_t, so it has to be caught before it enters the subtraction.
  if (sent == kSendFailed) co_return false;
  if (sent == left) co_return true;
  co_return co_await finish(pending, sent, left - sent, flags);
}

asio::awaitable<bool> SocketWriter::write_scratch(asio::const_buffer first,
                                                  asio::const_buffer second) {
  std::array<asio::const_buffer, 2> pending{first, second};
  std::size_t left = total_size(pending);
  std::size_t sent = try_send(pending, 0);
  if (sent == kSendFailed) co_return false;
  left -= sent;
  if (left == 0) co_return true;
  // The socket is full: the rest is copied before anything can suspend.
  std::string rest;
  rest.reserve(left);
  for (const auto& buffer : pending) {
    const std::size_t skip = std::min(sent, buffer.size());
    rest.append(static_cast<const char*>(buffer.data()) + skip, buffer.size() - skip);
    sent -= skip;
  }
  std::array<asio::const_buffer, 1> rest_buffer{asio::buffer(rest)};
  co_return co_await finish(rest_buffer, 0, left, 0);
}

asio::awaitable<bool> SocketWriter::finish(std::span<asio::const_buffer> pending, std::size_t sent,
                                           std::size_t left, int flags) {
  for (;;) {
    // With buffers of 10 and 20 bytes and 15 sent, the first becomes empty, the second loses 5,
    // and `sent` ends at 0.
    for (auto& buffer : pending) {
      const std::size_t used = std::min(sent, buffer.size());
      buffer += used;
      sent -= used;
    }
    if (left == 0) co_return true;
    if (before_wait_) before_wait_();
    auto [ec] =
        co_await socket_.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    // Zero here means the socket took nothing after all; the loop then waits again.
    sent = try_send(pending, flags);
    if (sent == kSendFailed) co_return false;
    left -= sent;
  }
}

std::size_t SocketWriter::try_send(std::span<const asio::const_buffer> buffers, int flags) {
  std::array<iovec, 16> iov{};
  std::size_t count = 0;
  for (const auto& buffer : buffers) {
    if (buffer.size() == 0) continue;
    if (count == iov.size()) fatal("file server: too many buffers in one send");
    iov[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
  }
  // Reached when every buffer is empty: 0 then equals the caller's total, so the write succeeds
  // without a system call.
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL turns the SIGPIPE of a closed peer into an EPIPE error.
    const ssize_t n =
        ::sendmsg(socket_.native_handle(), &message, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return kSendFailed;
  }
}

}  // namespace oxlet
