#pragma once
// What a /files request is answered with, before the connection sends it: the
// status, the headers in sending order, and a body that is either bytes in
// memory or a stretch of an open file.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "file_server/error_page.hpp"

namespace oxlet {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// `length` bytes of `file` from `offset` on. The headers announce that
// length; a file that turns out shorter ends the connection instead.
struct FileBody {
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  unsigned status = 0;
  // Every header to send, in sending order, Content-Length included. The
  // connection adds only Date and Connection.
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::string, FileBody> body;
};

inline Response to_response(HttpAnswer answer) {
  return Response{answer.status, std::move(answer.headers), std::move(answer.body)};
}

// A status with no body: Content-Length 0 after `headers`.
inline Response empty_response(unsigned status,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Length", "0");
  return Response{status, std::move(headers), std::string()};
}

}  // namespace oxlet
