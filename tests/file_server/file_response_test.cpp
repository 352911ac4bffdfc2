#include "file_server/file_response.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "file_server/error_page.hpp"
#include "file_server/http_head.hpp"
#include "file_server/validators.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

class FileResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(box_.path());
    box_.write("ten.bin", "0123456789");
    box_.write("empty.bin", "");
    ShareItem item;
    item.id = "item";
    item.path = root_ / "ten.bin";
    items_.insert(item);
  }

  // Opened as the routing opens it; what cannot be opened at all comes as
  // an entry without a descriptor.
  Response respond(const fs::path& file, std::optional<std::string> range,
                   std::optional<std::string> if_range = std::nullopt, bool head = false,
                   Preconditions conditions = {}) {
    std::optional<OpenedEntry> opened = open_in_item(file, "");
    OpenedEntry entry = opened ? std::move(*opened) : OpenedEntry{UniqueFd(), {}, file};
    DownloadAsk ask{head, std::move(range), std::move(if_range), std::move(conditions)};
    auto future = boost::asio::co_spawn(
        rt_.io(), file_response("item", std::move(entry), std::move(ask), items_),
        boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << file;
      std::abort();  // the coroutine still refers to this fixture
    }
    return future.get();
  }

  std::uint64_t downloads() { return items_.find("item")->downloads; }

  // What the connection does once it has sent the whole body.
  static void sent(Response& r) {
    if (r.when_delivered) r.when_delivered();
  }

  test::Sandbox box_;
  fs::path root_;
  ShareItems items_;
  Runtime rt_{2};
};

std::string body_bytes(const Response& r) {
  if (auto* text = std::get_if<std::string>(&r.body)) return *text;
  const FileBody& body = std::get<FileBody>(r.body);
  std::string out(body.length, '\0');
  ssize_t n = ::pread(body.file.get(), out.data(), out.size(), static_cast<off_t>(body.offset));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

TEST_F(FileResponse, RangesOfATenByteFile) {
  struct Case {
    std::optional<std::string> range;
    unsigned status;
    std::string bytes;          // the body of a 200 or 206
    std::string content_range;  // 206 and 416 only
  };
  const Case cases[] = {
      {std::nullopt, 200, "0123456789", ""},
      {"bytes=0-0", 206, "0", "bytes 0-0/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes= 2 - 4 ", 206, "234", "bytes 2-4/10"},
      {"bytes=\t2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=+2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=18446744073709551615-", 416, "", "bytes */10"},
      {"bytes=9-5", 200, "0123456789", ""},
      {"bytes=a-", 200, "0123456789", ""},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"Bytes=0-1", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=", 200, "0123456789", ""},
      {"bytes=0-18446744073709551616", 200, "0123456789", ""},
      // Anything but visible ASCII, spaces and tabs: as if there were no header.
      {"bytes=2-4\x80", 200, "0123456789", ""},
      {"bytes=2-4\r", 200, "0123456789", ""},
      {"bytes=10-\x01", 200, "0123456789", ""},
  };
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "ten.bin").c_str(), &status), 0);
  const std::string etag = file_etag(status);
  const std::string modified = http_date(status.st_mtim.tv_sec);
  std::uint64_t counted = 0;
  for (const auto& c : cases) {
    const std::string label = c.range.value_or("<none>");
    Response r = respond(root_ / "ten.bin", c.range);
    EXPECT_EQ(r.status, c.status) << label;
    if (c.status == 416) {
      EXPECT_EQ(r.headers, (Headers{{"Content-Range", c.content_range},
                                    {"Accept-Ranges", "bytes"},
                                    {"Content-Length", "0"}}))
          << label;
      EXPECT_EQ(body_bytes(r), "");
    } else {
      if (c.status == 200 || c.content_range.ends_with("-9/10")) ++counted;
      Headers expected{
          {"Content-Type", "application/octet-stream"},
          {"X-Content-Type-Options", "nosniff"},
          {"Accept-Ranges", "bytes"},
          {"Content-Disposition", "attachment; filename=\"ten.bin\"; filename*=UTF-8''ten.bin"},
          {"ETag", etag},
          {"Last-Modified", modified},
          {"Cache-Control", "no-cache"}};
      if (c.status == 206) expected.emplace_back("Content-Range", c.content_range);
      expected.emplace_back("Content-Length", std::to_string(c.bytes.size()));
      EXPECT_EQ(r.headers, expected) << label;
      EXPECT_EQ(body_bytes(r), c.bytes) << label;
    }
    // Nothing counts before the body has gone out.
    EXPECT_EQ(downloads(), counted - (r.when_delivered ? 1 : 0)) << label;
    // Then the answer that holds the last byte counts; a range before it is
    // part of a download, and 416 is none.
    sent(r);
    EXPECT_EQ(downloads(), counted) << label;
  }
}

// A range is served only to a client that still has this very file: the
// ETag of the first answer or its Last-Modified date, sent back in If-Range.
TEST_F(FileResponse, IfRangeServesTheRangeOnlyForTheSameFile) {
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "ten.bin").c_str(), &status), 0);
  const std::string etag = file_etag(status);
  const std::string modified = http_date(status.st_mtim.tv_sec);
  const std::string earlier = http_date(status.st_mtim.tv_sec - 1);
  std::string stale = etag;
  stale[1] = stale[1] == '0' ? '1' : '0';
  struct Case {
    std::optional<std::string> range;
    std::optional<std::string> if_range;
    unsigned status;
    std::string bytes;
  };
  const Case cases[] = {
      {"bytes=4-", etag, 206, "456789"},
      {"bytes=4-", modified, 206, "456789"},
      {"bytes=4-", stale, 200, "0123456789"},
      {"bytes=4-", "W/" + etag, 200, "0123456789"},
      {"bytes=4-", earlier, 200, "0123456789"},
      {"bytes=4-", "yesterday", 200, "0123456789"},
      // Without a range there is nothing to decide.
      {std::nullopt, etag, 200, "0123456789"},
      {std::nullopt, stale, 200, "0123456789"},
      // A range the changed file cannot satisfy is no reason to refuse: the
      // client gets the file as it is now.
      {"bytes=10-", stale, 200, "0123456789"},
      {"bytes=10-", etag, 416, ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.range.value_or("<none>") + " / " + c.if_range.value_or("<none>");
    Response r = respond(root_ / "ten.bin", c.range, c.if_range);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(body_bytes(r), c.bytes) << label;
  }
}

TEST_F(FileResponse, ADownloadCountsOnceHeadNever) {
  // HEAD: the same head as GET, nothing counted.
  Response head = respond(root_ / "ten.bin", std::nullopt, std::nullopt, /*head=*/true);
  Response get = respond(root_ / "ten.bin", std::nullopt);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers, get.headers);
  EXPECT_FALSE(head.when_delivered);
  sent(get);
  EXPECT_EQ(downloads(), 1u);
  Response head_of_end = respond(root_ / "ten.bin", "bytes=5-", std::nullopt, true);
  EXPECT_EQ(head_of_end.status, 206u);
  EXPECT_FALSE(head_of_end.when_delivered);

  // A probe of the whole file dropped after its head, then the download in
  // three ranged parts, the last part sent twice: the first time broken off.
  respond(root_ / "ten.bin", "bytes=0-");
  for (const char* range : {"bytes=0-3", "bytes=4-6", "bytes=7-9"}) {
    respond(root_ / "ten.bin", range);
  }
  Response last = respond(root_ / "ten.bin", "bytes=7-9");
  EXPECT_EQ(downloads(), 1u);
  sent(last);
  EXPECT_EQ(downloads(), 2u);
  // Resumed twice: the answer that brings the end counts.
  Response rest = respond(root_ / "ten.bin", "bytes=3-");
  Response end = respond(root_ / "ten.bin", "bytes=7-");
  sent(end);
  EXPECT_EQ(downloads(), 3u);
  // An empty file has no last byte: its whole (empty) answer counts.
  Response empty = respond(root_ / "empty.bin", std::nullopt);
  EXPECT_EQ(empty.status, 200u);
  sent(empty);
  EXPECT_EQ(downloads(), 4u);
}

// A client that keeps a copy asks with the validators it was given: 304
// while they hold, without body or length, counting nothing; the file once
// it changed.
TEST_F(FileResponse, ACurrentCopyGetsNotModified) {
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "ten.bin").c_str(), &status), 0);
  const std::string etag = file_etag(status);
  const std::string modified = http_date(status.st_mtim.tv_sec);
  const std::string stale = "\"0000000000000000\"";
  struct Case {
    std::optional<std::string> if_none_match;
    std::optional<std::string> if_modified_since;
    std::optional<std::string> range;
    bool head;
    unsigned status;
  };
  const Case cases[] = {
      {etag, std::nullopt, std::nullopt, false, 304},
      {"W/" + etag, std::nullopt, std::nullopt, false, 304},
      {stale + ", " + etag, std::nullopt, std::nullopt, false, 304},
      {"*", std::nullopt, std::nullopt, false, 304},
      {etag, std::nullopt, std::nullopt, true, 304},
      // 304 comes before the range: the client has the whole file.
      {etag, std::nullopt, "bytes=2-4", false, 304},
      {stale, std::nullopt, std::nullopt, false, 200},
      {stale, std::nullopt, "bytes=2-4", false, 206},
      // If-None-Match decides alone, whatever the date says.
      {stale, modified, std::nullopt, false, 200},
      {std::nullopt, modified, std::nullopt, false, 304},
      {std::nullopt, modified, std::nullopt, true, 304},
      {std::nullopt, http_date(status.st_mtim.tv_sec - 1), std::nullopt, false, 200},
      {std::nullopt, "yesterday", std::nullopt, false, 200},
  };
  for (const auto& c : cases) {
    const std::string label =
        c.if_none_match.value_or("<none>") + " / " + c.if_modified_since.value_or("<none>");
    Response r = respond(root_ / "ten.bin", c.range, std::nullopt, c.head,
                         Preconditions{c.if_none_match, c.if_modified_since});
    EXPECT_EQ(r.status, c.status) << label;
    if (c.status != 304) continue;
    EXPECT_EQ(r.headers,
              (Headers{{"ETag", etag}, {"Last-Modified", modified}, {"Cache-Control", "no-cache"}}))
        << label;
    EXPECT_EQ(body_bytes(r), "") << label;
    EXPECT_FALSE(r.when_delivered) << label;
  }
}

TEST_F(FileResponse, EmptyFile) {
  Response whole = respond(root_ / "empty.bin", std::nullopt);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.headers.back(), (std::pair<std::string, std::string>{"Content-Length", "0"}));
  Response range = respond(root_ / "empty.bin", "bytes=0-");
  EXPECT_EQ(range.status, 416u);
  EXPECT_EQ(range.headers.front().second, "bytes */0");
  EXPECT_EQ(respond(root_ / "empty.bin", "bytes=-5").status, 416u);
}

TEST_F(FileResponse, DownloadName) {
  box_.write("report 1.pdf", "pdf");
  box_.write("Отчёт.txt", "txt");
  box_.write("a\"b.txt", "q");
  box_.write(std::string("bad\xFF.bin"), "raw");
  struct Case {
    std::string file;
    std::string disposition;
  };
  const Case cases[] = {
      {"report 1.pdf", "attachment; filename=\"report 1.pdf\"; filename*=UTF-8''report%201.pdf"},
      {"Отчёт.txt", "attachment; filename*=UTF-8''%D0%9E%D1%82%D1%87%D1%91%D1%82.txt"},
      {"a\"b.txt", "attachment; filename*=UTF-8''a%22b.txt"},
      {"bad\xFF.bin", "attachment; filename=\"file\"; filename*=UTF-8''file"},
  };
  for (const auto& c : cases) {
    Response r = respond(root_ / c.file, std::nullopt);
    ASSERT_EQ(r.status, 200u) << c.file;
    EXPECT_EQ(r.headers[3],
              (std::pair<std::string, std::string>{"Content-Disposition", c.disposition}));
  }
  EXPECT_EQ(download_name(root_ / "bad\xFF.bin"), "file");
  EXPECT_EQ(download_name(root_ / "Отчёт.txt"), "Отчёт.txt");
}

// Only regular files are served: a named pipe would block the open until a
// writer appeared, and a device would stream without end.
TEST_F(FileResponse, OnlyRegularFilesAreOpened) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  for (const fs::path& p :
       {root_ / "pipe", fs::path("/dev/zero"), fs::path("/dev/null"), root_ / "missing", root_}) {
    Response r = respond(p, std::nullopt);
    EXPECT_EQ(r.status, 404u) << p;
    EXPECT_EQ(std::get<std::string>(r.body),
              std::get<std::string>(error_page(ErrorPageKind::ItemUnavailable).body));
  }
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(FileResponse, ItemRemovedMeanwhileIsServedUncounted) {
  items_.remove("item");
  Response r = respond(root_ / "ten.bin", "bytes=1-");
  EXPECT_EQ(r.status, 206u);
  EXPECT_EQ(body_bytes(r), "123456789");
  sent(r);  // counts nothing, and nothing breaks
  EXPECT_FALSE(items_.find("item"));
}

TEST_F(FileResponse, TheOpenFileIsWhatIsServed) {
  // The size comes from the open file, not from the item; a rename after the
  // open does not matter.
  Response r = respond(root_ / "ten.bin", std::nullopt);
  fs::rename(root_ / "ten.bin", root_ / "moved.bin");
  box_.write("ten.bin", "other content, longer");
  EXPECT_EQ(body_bytes(r), "0123456789");
}

}  // namespace
}  // namespace oxlet
