#include "file_server/socket_writer.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace oxlet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair whose writing end takes little at a time: the writer's
// end as a non-blocking socket for the writer, the peer's as a plain
// descriptor that the test reads from (or closes).
struct SlowPair {
  SlowPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // The writer only waits for readiness; the protocol tag is not looked at.
    socket.assign(tcp::v4(), fds[0]);
    socket.native_non_blocking(true);
    peer = fds[1];
  }
  ~SlowPair() {
    if (peer >= 0) ::close(peer);
  }

  // Reads `count` bytes in small pieces with pauses, as a slow client would.
  std::string read_slowly(std::size_t count) const {
    std::string got;
    char piece[700];
    while (got.size() < count) {
      const ssize_t n = ::recv(peer, piece, sizeof piece, 0);
      if (n <= 0) break;
      got.append(piece, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(50us);
    }
    return got;
  }

  asio::io_context io;
  tcp::socket socket{io};
  int peer = -1;
};

// The bytes of answer `i`: a head and a body of a size that varies, each
// byte telling the answer it belongs to.
std::string head_of(int i) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(i) + "\r\n\r\n";
}
std::string body_of(int i) {
  std::string body(static_cast<std::size_t>(100 + (i * 997) % 9000), '\0');
  for (std::size_t k = 0; k < body.size(); ++k) body[k] = static_cast<char>('a' + (i + k) % 26);
  return body;
}

template <typename Task>
void run_writer(SlowPair& pair, Task task) {
  std::exception_ptr failure;
  asio::co_spawn(pair.io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  pair.io.run();
  if (failure) std::rethrow_exception(failure);
}

TEST(SocketWriter, PipelinedAnswersArriveCompleteAndInOrderAtASlowReader) {
  SlowPair pair;
  constexpr int kAnswers = 120;
  std::string expected;
  for (int i = 0; i < kAnswers; ++i) expected += head_of(i) + body_of(i);

  int waits = 0;
  SocketWriter writer(pair.socket, [&] { ++waits; });
  std::vector<bool> results;
  std::string got;
  std::thread reader([&] { got = pair.read_slowly(expected.size()); });
  run_writer(pair, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kAnswers; ++i) {
      const std::string head = head_of(i);
      const std::string body = body_of(i);
      if (i % 2 == 0) {
        results.push_back(co_await writer.write(asio::buffer(head), asio::buffer(body)));
      } else {
        std::array<asio::const_buffer, 3> buffers{asio::buffer(head), asio::const_buffer(),
                                                  asio::buffer(body)};
        results.push_back(co_await writer.write(buffers, 0));
      }
    }
  });
  reader.join();

  EXPECT_EQ(results, std::vector<bool>(kAnswers, true));
  EXPECT_GT(waits, 0) << "the socket never filled: the test did not wait for room";
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes arrived changed or out of order";
}

TEST(SocketWriter, ScratchBytesAreKeptWhenTheWriterWaits) {
  SlowPair pair;
  const std::string head = head_of(7);
  std::string scratch(32 * 1024, '\0');
  for (std::size_t k = 0; k < scratch.size(); ++k) scratch[k] = static_cast<char>(k * 31 % 251);
  const std::string expected = head + scratch;

  int waits = 0;
  SocketWriter writer(pair.socket, [&] { ++waits; });
  bool written = false;
  asio::co_spawn(pair.io, writer.write_scratch(asio::buffer(head), asio::buffer(scratch)),
                 [&](std::exception_ptr, bool ok) { written = ok; });
  // Runs once the write has first suspended: the scratch space is the next
  // request's by then.
  asio::post(pair.io, [&] { scratch.assign(scratch.size(), 'X'); });
  std::string got;
  std::thread reader([&] { got = pair.read_slowly(expected.size()); });
  pair.io.run();
  reader.join();

  EXPECT_TRUE(written);
  EXPECT_GT(waits, 0) << "the socket never filled: the test did not wait for room";
  EXPECT_TRUE(got == expected) << "bytes of the scratch space were sent after it was reused";
}

TEST(SocketWriter, FailsWhenThePeerHasLeft) {
  SlowPair pair;
  ::close(pair.peer);
  pair.peer = -1;
  SocketWriter writer(pair.socket, nullptr);
  const std::string body(1000, 'b');
  std::vector<bool> results;
  run_writer(pair, [&]() -> asio::awaitable<void> {
    results.push_back(co_await writer.write(asio::buffer(body)));
    results.push_back(co_await writer.write_scratch(asio::buffer(body), {}));
  });
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace oxlet
