/*
 * Formats the text parts of an HTTP answer into storage that is reused. write_head refills the
 * caller's string and takes its date from http_date_now, which calls http_date only when the
 * second has changed. chunk_size_line writes into an array the caller provides.
 */
#include "file_server/http_head.hpp"

#include <cstdio>
#include <ostream>  // before status.hpp, which uses it without including it

#include <boost/beast/http/status.hpp>

namespace oxlet {

namespace http = boost::beast::http;

void write_head(std::string& out, unsigned status,
                std::span<const std::pair<std::string, std::string>> headers, HeadFraming framing) {
  out.clear();
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  out.append(http::obsolete_reason(http::int_to_status(status))).append("\r\n");
  for (const auto& [name, value] : headers) {
    out.append(name).append(": ").append(value).append("\r\n");
  }
  // HTTP/1.0 has no chunked coding, so such a client gets no header for it.
  if (framing.chunked && framing.version >= 11) out.append("Transfer-Encoding: chunked\r\n");
  out.append("Date: ").append(http_date_now()).append("\r\n");
  // HTTP/1.1 connections persist by default, so only the exceptions are written: a close, or a 1.0
  // client that may stay.
  if (!framing.keep_alive) {
    out.append("Connection: close\r\n");
  } else if (framing.version < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

std::string http_date(std::time_t when) {
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  // Two digits with a leading zero, for values from 0 to 99: 7 gives "07".
  auto two = [](int v) {
    return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
  };
  std::string text;
  text.append(kDays[static_cast<std::size_t>(tm.tm_wday) % 7]).append(", ").append(two(tm.tm_mday));
  text.append(" ").append(kMonths[static_cast<std::size_t>(tm.tm_mon) % 12]).append(" ");
  text.append(std::to_string(tm.tm_year + 1900)).append(" ").append(two(tm.tm_hour));
  text.append(":").append(two(tm.tm_min)).append(":").append(two(tm.tm_sec)).append(" GMT");
  return text;
}

// The view points into this thread's own text, so it needs no lock but holds only until a later
// call on the same thread rewrites it.
std::string_view http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    text = http_date(now);
    cached_second = now;
  }
  return text;
}

// A 64-bit size needs at most 16 hex digits, plus CR, LF and the terminating null: 19 of the 24
// bytes. The view leaves out the null and is valid as long as space is.
std::string_view chunk_size_line(std::size_t size, std::array<char, 24>& space) {
  const int n = std::snprintf(space.data(), space.size(), "%zx\r\n", size);
  return {space.data(), static_cast<std::size_t>(n)};
}

}  // namespace oxlet
