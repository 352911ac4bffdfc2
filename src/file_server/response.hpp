#pragma once
// What a /files request is answered with, before the connection sends it: the
// status, the headers in sending order, and a body that is either bytes in
// memory or a stretch of an open file.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "file_server/error_page.hpp"
#include "lib/unique_fd.hpp"

namespace oxlet {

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
