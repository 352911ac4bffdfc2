#pragma once
// A plain blocking HTTP/1.1 client on raw sockets, for tests that must say
// exactly what goes over the wire and see exactly how a connection ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxlet::test {

struct HttpReply {
  unsigned status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the whole announced body arrived

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "<absent>";
  }
};

// A plain blocking HTTP/1.1 client on one connection, to say exactly what
// goes over the wire and to see exactly when the server closes.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    set_timeout(timeout);
  }
  ~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void set_timeout(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // More bytes into the buffer: their count, 0 at the end of the stream,
  // -1 on a reset or a timeout.
  ssize_t fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    if (n < 0) last_errno_ = errno;
    return n;
  }

  // The status line and headers of the next answer; the body stays buffered.
  std::optional<HttpReply> head() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (fill() <= 0) return std::nullopt;
    }
    HttpReply reply;
    std::string_view text(buffer_.data(), end);
    std::size_t line_end = text.find("\r\n");
    reply.status_line = std::string(text.substr(0, line_end));
    reply.status = static_cast<unsigned>(std::stoul(reply.status_line.substr(9, 3)));
    while (line_end != std::string_view::npos) {
      text.remove_prefix(line_end + 2);
      line_end = text.find("\r\n");
      std::string_view line = text.substr(0, line_end);
      const auto colon = line.find(": ");
      reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(line.substr(colon + 2)));
    }
    buffer_.erase(0, end + 4);
    return reply;
  }

  // A whole answer; `no_body` for answers to HEAD.
  std::optional<HttpReply> reply(bool no_body = false) {
    auto reply = head();
    if (!reply) return reply;
    const std::string length = reply->header("Content-Length");
    const std::size_t want = no_body || length == "<absent>" ? 0 : std::stoull(length);
    while (buffer_.size() < want) {
      if (fill() <= 0) break;
    }
    const std::size_t got = std::min(want, buffer_.size());
    reply->body = buffer_.substr(0, got);
    reply->complete = got == want;
    buffer_.erase(0, got);
    return reply;
  }

  // Reads until the server closes; true when it did within the timeout set.
  bool closes() {
    for (;;) {
      const ssize_t n = fill();
      if (n == 0) return true;
      if (n < 0) return last_errno_ != EAGAIN && last_errno_ != EWOULDBLOCK;
    }
  }

  // Reads until the connection ends: 0 for an orderly end, else the errno.
  int read_to_end() {
    for (;;) {
      const ssize_t n = fill();
      if (n == 0) return 0;
      if (n < 0) return last_errno_;
    }
  }

  // Closes in order, as a client that has read what it wanted.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // Leaves without reading the rest, with a reset as a browser that gives up.
  void abandon() {
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
  }

  // Whether the server has neither closed nor reset the connection yet.
  bool open_now() {
    char byte;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  std::string& buffer() { return buffer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int last_errno_ = 0;
  std::string buffer_;
};

// The text of a `method` request for `target` with a Host header, then
// `extra_headers` (each line ending in CRLF), then the blank line.
inline std::string request(std::string_view method, std::string_view target,
                           std::string_view extra_headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
         std::string(extra_headers) + "\r\n";
}

inline std::string get(std::string_view target, std::string_view extra_headers = "") {
  return request("GET", target, extra_headers);
}

}  // namespace oxlet::test
