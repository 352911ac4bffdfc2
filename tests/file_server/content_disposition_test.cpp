#include "file_server/content_disposition.hpp"

#include <gtest/gtest.h>

#include <string>

namespace oxlet {
namespace {

struct DispositionCase {
  std::string name;
  std::string expected;
};

const DispositionCase kNames[] = {
    {"report 1.pdf", "attachment; filename=\"report 1.pdf\"; filename*=UTF-8''report%201.pdf"},
    // Every byte of each Cyrillic letter is escaped; no plain filename.
    {"отчёт.txt", "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.txt"},
    {"a\"b", "attachment; filename*=UTF-8''a%22b"},
    {"a\\b", "attachment; filename*=UTF-8''a%5Cb"},
    {"a\tb", "attachment; filename*=UTF-8''a%09b"},
    {"x\r\ny", "attachment; filename*=UTF-8''x%0D%0Ay"},
    {"del\x7F", "attachment; filename*=UTF-8''del%7F"},
    {std::string("nul\0x", 5), "attachment; filename*=UTF-8''nul%00x"},
    {"\xFF\xFE", "attachment; filename*=UTF-8''%FF%FE"},
    // The attr-chars stay as they are.
    {"Az09!#$&+-.^_`|~",
     "attachment; filename=\"Az09!#$&+-.^_`|~\"; filename*=UTF-8''Az09!#$&+-.^_`|~"},
    // Printable ASCII outside that set is escaped only in filename*.
    {"a%b'(c)*,/:;<=>?@[]{}.txt",
     "attachment; filename=\"a%b'(c)*,/:;<=>?@[]{}.txt\"; "
     "filename*=UTF-8''a%25b%27%28c%29%2A%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5D%7B%7D.txt"},
    {"", "attachment; filename=\"\"; filename*=UTF-8''"},
};

TEST(ContentDisposition, Cases) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(content_disposition(c.name), c.expected);
  }
}

}  // namespace
}  // namespace oxlet
