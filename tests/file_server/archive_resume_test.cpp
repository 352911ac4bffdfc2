// Archives through real download clients: a download that is cut off and
// resumed, or split into ranged connections, gives the very archive a single
// download gives, and counts once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_server/served_fixture.hpp"
#include "support/http_client.hpp"
#include "support/sha256.hpp"
#include "support/shared_mapping.hpp"
#include "support/subprocess.hpp"
#include "support/varied_bytes.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::get;
using test::read_file;
using test::run_process;
using test::sha256;
using test::varied_bytes;

class ArchiveResume : public test::ServedTree {
 protected:
  void SetUp() override {
    // About 6 MB: two large files, which go in several chunks, and small ones.
    box_.write("Share/large-1.bin", varied_bytes(3 << 20, 1));
    box_.write("Share/sub/large-2.bin", varied_bytes(2 << 20, 2));
    for (int i = 0; i < 40; ++i) {
      box_.write("Share/sub/small/" + std::to_string(i) + ".txt", varied_bytes(3000 + i, i));
    }
    add("share", "Share", true);
    start();
    archive_url_ = url("id=share&zip=1");
  }

  // The whole archive in one download, and the ETag it came with; counted.
  std::pair<std::string, std::string> whole_archive(std::string_view out_name) {
    test::HttpClient client(port_, 20s);
    EXPECT_TRUE(client.send(get("/files?id=share&zip=1")));
    auto reply = client.reply();
    EXPECT_TRUE(reply && reply->complete);
    if (!reply) return {};
    const fs::path file = box_.write(out_name, reply->body);
    return {sha256(file), reply->header("ETag")};
  }

  void expect_valid_zip(const fs::path& file) {
    const auto unzip = run_process({"unzip", "-tq", file.string()});
    EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  }

  std::string archive_url_;
};

TEST_F(ArchiveResume, CurlAndWgetResumeAnInterruptedDownloadAndCountOnce) {
  const auto [want, etag] = whole_archive("reference.zip");
  ASSERT_EQ(downloads_when_closed("share"), 1u);
  const auto whole_size = fs::file_size(box_ / "reference.zip");
  // Each client is cut off after its first megabyte, as by a dropped
  // connection (what it writes goes into a pipe that closes), then resumes
  // into the partial file.
  const fs::path curl_out = box_ / "curl.zip";
  const fs::path wget_out = box_ / "wget.zip";
  struct Client {
    fs::path out;
    std::string cut;
    std::vector<std::string> resume;
  };
  const Client clients[] = {
      {curl_out,
       "curl -sS '" + archive_url_ + "'",
       {"curl", "-sS", "-C", "-", "-o", curl_out, archive_url_}},
      {wget_out,
       "wget -q -O - '" + archive_url_ + "'",
       {"wget", "-q", "-c", "-O", wget_out, archive_url_}},
  };
  std::uint64_t counted = 1;
  for (const auto& client : clients) {
    SCOPED_TRACE(client.cut);
    run_process({"bash", "-c", client.cut + " | head -c 1000000 > " + client.out.string()});
    const auto had = fs::file_size(client.out);
    EXPECT_GT(had, 0u);
    EXPECT_LT(had, whole_size);
    const auto resumed = run_process(client.resume);
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(sha256(client.out), want);
    expect_valid_zip(client.out);
    EXPECT_EQ(downloads_when_closed("share"), ++counted);
  }
}

TEST_F(ArchiveResume, Aria2SplitsTheDownloadIntoRangesAndCountsOnce) {
  const auto [want, etag] = whole_archive("reference.zip");
  const fs::path log = box_ / "aria2.log";
  const auto split =
      run_process({"aria2c", "-q", "-x4", "-s4", "-k1M", "--allow-overwrite=true",
                   "--auto-file-renaming=false", "--log-level=debug", "--log=" + log.string(), "-d",
                   box_.path().string(), "-o", "aria2.zip", archive_url_});
  EXPECT_EQ(split.exit_code, 0) << split.out << split.err;
  EXPECT_EQ(sha256(box_ / "aria2.zip"), want);
  expect_valid_zip(box_ / "aria2.zip");
  // It did split: several ranged requests, none but one from the start.
  const std::string text = read_file(log);
  std::size_t ranged = 0;
  for (std::size_t at = 0; (at = text.find("Range: bytes=", at)) != std::string::npos; ++at) {
    ++ranged;
  }
  EXPECT_GE(ranged, 2u) << text.substr(0, 4000);
  EXPECT_EQ(downloads_when_closed("share"), 2u);
}

// A browser resumes with the ETag of its first answer in If-Range: the rest
// of the same archive while the folder is unchanged, the whole new archive
// once it has changed, never the second half of another archive.
TEST_F(ArchiveResume, IfRangeResumesTheSameArchiveAndNeverMixesTwo) {
  const auto [want, etag] = whole_archive("reference.zip");
  const std::string reference = read_file(box_ / "reference.zip");
  auto first_part = [&] {
    test::HttpClient client(port_, 20s);
    EXPECT_TRUE(client.send(get("/files?id=share&zip=1")));
    auto head = client.head();
    EXPECT_TRUE(head);
    while (client.buffer().size() < 1'000'000) {
      if (client.fill() <= 0) break;
    }
    std::string part = client.buffer();
    client.abandon();
    return std::pair{part, head ? head->header("ETag") : ""};
  };
  auto resume = [&](std::size_t from, const std::string& tag) {
    test::HttpClient client(port_, 20s);
    EXPECT_TRUE(client.send(get("/files?id=share&zip=1", "Range: bytes=" + std::to_string(from) +
                                                             "-\r\nIf-Range: " + tag + "\r\n")));
    auto reply = client.reply();
    EXPECT_TRUE(reply && reply->complete);
    return reply ? *reply : test::HttpReply{};
  };

  const auto [part, part_etag] = first_part();
  EXPECT_EQ(part_etag, etag);
  const auto rest = resume(part.size(), part_etag);
  EXPECT_EQ(rest.status, 206u);
  EXPECT_TRUE(part + rest.body == reference);
  EXPECT_EQ(downloads_when_closed("share"), 2u);

  const auto [old_part, old_etag] = first_part();
  std::this_thread::sleep_for(10ms);
  box_.write("Share/sub/small/7.txt", "changed between the two halves");
  const auto fresh = resume(old_part.size(), old_etag);
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_NE(fresh.header("ETag"), old_etag);
  const fs::path file = box_.write("fresh.zip", fresh.body);
  expect_valid_zip(file);
  const auto unzip = run_process({"unzip", "-p", file.string(), "Share/sub/small/7.txt"});
  EXPECT_EQ(unzip.out, "changed between the two halves");
  EXPECT_EQ(sha256(file), whole_archive("new.zip").first);
  // The reference, the resumed one, the fresh one and the new one; the two
  // first parts broke off.
  EXPECT_EQ(downloads_when_closed("share"), 4u);
}

// A file rewritten through a shared writable mapping keeps its times while
// its pages stay dirty (until writeback on a disk, forever on tmpfs): the
// second archive must not reuse the checksum of the first. Both must hold
// the bytes of their moment under checksums that match them. The wait makes
// the file old enough for a checksum to be remembered if it were settled.
TEST_F(ArchiveResume, AFileRewrittenThroughASharedMappingIsArchivedAsItIsNow) {
  const std::size_t size = 2 << 20;
  const fs::path path = box_.write("Mapped/data.bin", std::string(size, 'a'));
  add("mapped", "Mapped", true);
  const test::SharedMapping mapping(path, size);
  char* const bytes = mapping.bytes();
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 'b', size);  // every page dirty: later stores move no time
  std::this_thread::sleep_for(3200ms);

  for (const char now : {'b', 'c'}) {
    SCOPED_TRACE(now);
    std::memset(bytes, now, size);
    const fs::path out = box_ / (std::string("mapped-") + now + ".zip");
    const auto got = run_process({"curl", "-sS", "-o", out.string(), url("id=mapped&zip=1")});
    ASSERT_EQ(got.exit_code, 0) << got.err;
    expect_valid_zip(out);
    const auto data = run_process({"unzip", "-p", out.string(), "Mapped/data.bin"});
    EXPECT_TRUE(data.out == std::string(size, now));
  }
}

}  // namespace
}  // namespace oxlet
