#pragma once
// What a /files request is answered with, before the connection sends it: the
// status, the headers in sending order, and a body that is bytes in memory, a
// stretch of an open file, or a stream produced while it is sent. Every
// answer of the file server is one of these, error pages and refusals too.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/chunk_channel.hpp"
#include "base/unique_fd.hpp"

namespace oxlet {

// `length` bytes of `file` from `offset` on. The headers announce that
// length; a file that turns out shorter ends the connection instead.
struct FileBody {
  UniqueFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A body produced while it is sent. `start` sets its producer going and
// gives the receiving end of the producer's channel; the connection calls it
// once, only when the body is really sent (never for HEAD), and drops the
// receiver when the client goes away, which stops the producer. With a
// `length`, the headers carry it as Content-Length and the stream must bring
// exactly that many bytes; without, the connection sends the body chunked,
// or close-delimited to an HTTP/1.0 client. A stream that ends as broken, or
// short of its length, cuts the connection.
struct StreamBody {
  std::move_only_function<ChunkReceiver()> start;
  std::optional<std::uint64_t> length;
};

struct Response {
  unsigned status = 0;
  // Every header to send, in sending order, Content-Length included. The
  // connection adds only Date and Connection (and Transfer-Encoding for a
  // stream).
  std::vector<std::pair<std::string, std::string>> headers;
  std::variant<std::string, FileBody, StreamBody> body;
  // Called by the connection once the whole body has gone out and the client
  // shows it took it (connection.hpp); never for HEAD, never when the answer
  // broke off: what counts a finished download. Set only on an answer that
  // holds the last byte of `version` (its ETag), sent from byte `first`
  // (tail_answers.hpp).
  std::move_only_function<void()> when_delivered;
  std::string version;
  std::uint64_t first = 0;
};

// A status with no body: Content-Length 0 after `headers`.
inline Response empty_response(unsigned status,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Length", "0");
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  return response;
}

}  // namespace oxlet
