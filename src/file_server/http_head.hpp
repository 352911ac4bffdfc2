#pragma once
// Writing HTTP/1.1 without any I/O: the head of an answer, the Date value, the
// size line of a chunk. The connection sends what these produce.

#include <array>
#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace oxlet {

// How the body after a head is delimited, and whether the connection stays.
struct HeadFraming {
  unsigned version = 11;  // of the request: 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keep_alive = true;
  bool chunked = false;  // a body of unknown length, chunked for HTTP/1.1
};

// Replaces `out` by the head of an answer: the status line (always
// "HTTP/1.1", with the standard reason), `headers` in order, then
// Transfer-Encoding: chunked (only for a chunked body to an HTTP/1.1 client),
// Date, Connection: close when the connection ends after this answer or
// Connection: keep-alive when an HTTP/1.0 client may keep it, and the empty
// line.
void write_head(std::string& out, unsigned status,
                std::span<const std::pair<std::string, std::string>> headers, HeadFraming framing);

// The Date value of `when`, e.g. "Sun, 06 Nov 1994 08:49:37 GMT"; written by
// hand because strftime follows the locale.
std::string http_date(std::time_t when);

// The Date value of now, formatted once a second per thread.
std::string_view http_date_now();

// The size line of a chunk of `size` bytes ("1a2b\r\n"), in `space`.
std::string_view chunk_size_line(std::size_t size, std::array<char, 24>& space);

}  // namespace oxlet
