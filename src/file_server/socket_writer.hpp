#pragma once
// Writes to a non-blocking socket with sendmsg(2): the first send is tried at
// once, and only what the socket does not take waits for room. Most answers
// thus leave in one system call, without a trip through the event loop.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>

namespace oxlet {

class SocketWriter {
 public:
  // `socket` must be in non-blocking mode and outlive the writer.
  // `before_wait` runs each time the writer is about to wait for room (the
  // connection sets its stall deadline there).
  SocketWriter(boost::asio::ip::tcp::socket& socket, std::function<void()> before_wait)
      : socket_(socket), before_wait_(std::move(before_wait)) {}

  // Writes all of `pending` (it is used up on the way); false when the peer
  // left or the socket failed. `flags` are sendmsg's (MSG_MORE, say).
  boost::asio::awaitable<bool> write(std::span<boost::asio::const_buffer> pending, int flags);
  // The same for up to three buffers.
  boost::asio::awaitable<bool> write(boost::asio::const_buffer first,
                                     boost::asio::const_buffer second = {},
                                     boost::asio::const_buffer third = {}, int flags = 0);

  // Writes bytes that live in this thread's scratch space, valid only until
  // the caller first suspends: what the first send does not take is copied
  // before the writer waits, since the coroutine may resume on another thread.
  boost::asio::awaitable<bool> write_scratch(boost::asio::const_buffer first,
                                             boost::asio::const_buffer second);

 private:
  // One non-blocking send of what `buffers` hold: the bytes taken (0 when the
  // socket is full), or kSendFailed.
  static constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);
  std::size_t try_send(std::span<const boost::asio::const_buffer> buffers, int flags);
  // The rest of a write whose first send took `sent` bytes of `pending`.
  boost::asio::awaitable<bool> finish(std::span<boost::asio::const_buffer> pending,
                                      std::size_t sent, std::size_t left, int flags);

  boost::asio::ip::tcp::socket& socket_;
  std::function<void()> before_wait_;
};

}  // namespace oxlet
