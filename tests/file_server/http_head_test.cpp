/*
 * Pins down the exact bytes that start an HTTP response: the date text, the status line with its
 * headers, and the size line before a chunk. The tests share no state and compare complete strings
 * or their fixed ends, so a changed space, letter case or line break fails them. The current time
 * is the one changing part, so it is checked by length or cut out before comparing.
 */
#include "file_server/http_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace oxlet {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HttpDate, FixedEnglishFormatInUtc) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // 2000 is divisible by 400, so it is a leap year although it is a century year.
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http_date(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
  EXPECT_EQ(http_date_now().size(), 29u);
}

TEST(WriteHead, FramingDecidesTransferEncodingAndConnection) {
  struct Case {
    HeadFraming framing;
    const char* after_headers;  // what follows the given headers, Date left out
  };
  const Case cases[] = {
      {{11, true, false}, ""},
      {{11, false, false}, "Connection: close\r\n"},
      {{10, true, false}, "Connection: keep-alive\r\n"},
      {{10, false, false}, "Connection: close\r\n"},
      {{11, true, true}, "Transfer-Encoding: chunked\r\n"},
      {{11, false, true}, "Transfer-Encoding: chunked\r\nConnection: close\r\n"},
      // An HTTP/1.0 client gets no chunks: the end of the connection ends the body.
      {{10, false, true}, "Connection: close\r\n"},
  };
  const Headers headers = {{"Content-Type", "text/plain"}, {"X-A", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.framing.version << " " << c.framing.keep_alive << " " << c.framing.chunked);
    // The string starts non-empty to prove that write_head replaces old content; appending would
    // break the starts_with check below.
    std::string out = "left over from the last answer";
    write_head(out, 200, headers, c.framing);
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n";
    ASSERT_TRUE(out.starts_with(start)) << out;
    std::string rest = out.substr(start.size());
    // The Date line sits between Transfer-Encoding and Connection.
    const auto date = rest.find("Date: ");
    ASSERT_NE(date, std::string::npos);
    const auto date_end = rest.find("\r\n", date);
    EXPECT_EQ(date_end - date, 6 + 29u);
    // Cutting the Date line with its CRLF leaves fixed text, which must end in the blank line that
    // closes the head.
    rest.erase(date, date_end + 2 - date);
    EXPECT_EQ(rest, std::string(c.after_headers) + "\r\n");
  }
}

TEST(WriteHead, StatusLineCarriesTheStandardReason) {
  const std::pair<unsigned, const char*> statuses[] = {
      {206, "HTTP/1.1 206 Partial Content\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {413, "HTTP/1.1 413 Payload Too Large\r\n"},
      {416, "HTTP/1.1 416 Range Not Satisfiable\r\n"},
      {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& [status, line] : statuses) {
    std::string out;
    write_head(out, status, Headers{}, {11, true, false});
    EXPECT_TRUE(out.starts_with(line)) << out;
    // With no headers given and keep-alive on 1.1, Date is the last line before the blank one.
    EXPECT_TRUE(out.ends_with("GMT\r\n\r\n")) << out;
  }
}

TEST(ChunkSizeLine, LowercaseHexWithCrlf) {
  std::array<char, 24> space{};
  EXPECT_EQ(chunk_size_line(0, space), "0\r\n");
  EXPECT_EQ(chunk_size_line(65536, space), "10000\r\n");
  EXPECT_EQ(chunk_size_line(0xabcdef, space), "abcdef\r\n");
  // Assumes a 64-bit size_t: 16 digits plus CRLF make 18 characters, within the 24 provided.
  EXPECT_EQ(chunk_size_line(SIZE_MAX, space), "ffffffffffffffff\r\n");
}

}  // namespace
}  // namespace oxlet
