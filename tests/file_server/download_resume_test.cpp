// Download clients that resume or split a download, run against the real
// server on loopback: what they put together must be the file, counted once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_server/served_fixture.hpp"
#include "support/http_client.hpp"
#include "support/sandbox.hpp"
#include "support/sha256.hpp"
#include "support/subprocess.hpp"
#include "support/varied_bytes.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::random_bytes;
using test::read_file;
using test::run_process;
using test::sha256;
using test::wait_for;

// A client started and left running, its output thrown away.
class Running {
 public:
  explicit Running(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  // Interrupts it as Ctrl+C does; true when it then exited by itself.
  bool interrupt() {
    ::kill(pid_, SIGINT);
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status);
  }

 private:
  pid_t pid_ = -1;
};

class DownloadResume : public test::ServedTree {
 protected:
  void SetUp() override {
    // Large enough that a client held to 1 MB/s for a second has only a
    // part, and that aria2 splits it four ways.
    content_ = random_bytes(12 * 1024 * 1024 + 4321, 7);
    source_ = box_.write("share/video.bin", content_);
    add("video", "share/video.bin", false);
    start(limits());
  }
  virtual ServerLimits limits() { return patient_limits(); }

  // The download is whole: the same bytes, the same digest.
  void expect_whole(const fs::path& got) {
    EXPECT_EQ(fs::file_size(got), content_.size());
    EXPECT_EQ(sha256(got), sha256(source_));
    EXPECT_TRUE(read_file(got) == content_);
  }

  // A partial file as an interrupted download leaves it.
  void expect_partial(const fs::path& got) {
    ASSERT_TRUE(fs::exists(got));
    const auto size = fs::file_size(got);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, content_.size());
    EXPECT_TRUE(read_file(got) == content_.substr(0, size));
  }

  std::string content_;
  fs::path source_;
};

TEST_F(DownloadResume, CurlContinuesAnInterruptedDownload) {
  const fs::path out = box_.path() / "curl.bin";
  const std::vector<std::string> base{"curl", "-sS", "-o", out.string(), "-w", "%{http_code}"};
  auto first = base;
  first.insert(first.end(), {"--limit-rate", "1M", "--max-time", "1", url("id=video")});
  const auto cut = run_process(first);
  EXPECT_EQ(cut.exit_code, 28) << cut.err;  // the time limit
  expect_partial(out);

  auto again = base;
  again.insert(again.end(), {"-C", "-", url("id=video")});
  const auto resumed = run_process(again);
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "206");
  expect_whole(out);
  EXPECT_EQ(downloads_when_closed("video"), 1u);
}

TEST_F(DownloadResume, WgetContinuesAnInterruptedDownload) {
  const fs::path out = box_.path() / "wget.bin";
  test::ProcessOptions killed_soon;
  killed_soon.timeout = 1500ms;
  const auto cut = run_process(
      {"wget", "-q", "--limit-rate=1m", "-O", out.string(), url("id=video")}, killed_soon);
  EXPECT_NE(cut.exit_code, 0);
  expect_partial(out);

  const auto resumed = run_process({"wget", "-c", "-O", out.string(), url("id=video")});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("206 Partial Content"), std::string::npos) << resumed.err;
  expect_whole(out);
  EXPECT_EQ(downloads_when_closed("video"), 1u);
}

TEST_F(DownloadResume, Aria2SplitsADownloadIntoFourConnections) {
  const fs::path log = box_.path() / "aria2.log";
  const auto r = run_process(
      {"aria2c", "-x4", "-s4", "-k1M", "--max-download-limit=8M", "--file-allocation=none",
       "--allow-overwrite=true", "--console-log-level=warn", "--log-level=debug",
       "--log=" + log.string(), "-d", box_.path().string(), "-o", "aria2.bin", url("id=video")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_whole(box_.path() / "aria2.bin");
  // It did split: ranges that start inside the file went out too. (-k1M:
  // it splits nothing under 40 MiB by default; 8 MB/s: on loopback one
  // connection would be done before the others open.)
  const std::string requests = read_file(log);
  std::size_t inside = 0;
  for (std::size_t at = 0; (at = requests.find("Range: bytes=", at)) != std::string::npos; ++at) {
    if (requests.compare(at, 15, "Range: bytes=0-") != 0) ++inside;
  }
  EXPECT_GE(inside, 2u) << requests.substr(0, 4000);
  EXPECT_EQ(downloads_when_closed("video"), 1u);
}

// axel asks for the whole file from its first byte to learn its size, drops
// that connection after the head, and fetches the file in four ranges.
TEST_F(DownloadResume, AxelInFourConnectionsCountsOnce) {
  const fs::path out = box_.path() / "axel.bin";
  const auto r = run_process({"axel", "-q", "-n", "4", "-o", out.string(), url("id=video")});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_whole(out);
  EXPECT_EQ(downloads_when_closed("video"), 1u);
}

TEST_F(DownloadResume, AxelInterruptedAndResumedCountsOnce) {
  const fs::path out = box_.path() / "axel.bin";
  {
    // Held to 1 MB/s: far from done when its four ranges are all running.
    Running axel({"axel", "-q", "-n", "4", "-s", "1000000", "-o", out.string(), url("id=video")});
    ASSERT_TRUE(axel.started());
    // Its ranges are written where they belong: the file reaches into the
    // last quarter once the last range is coming in.
    ASSERT_TRUE(wait_for([&] {
      std::error_code ec;
      return fs::file_size(out, ec) > content_.size() * 3 / 4 && !ec;
    })) << server_->connection_count();
    EXPECT_TRUE(axel.interrupt());
  }
  // It keeps its progress beside the file, and goes on from there.
  ASSERT_TRUE(fs::exists(out.string() + ".st"));
  EXPECT_EQ(downloads_when_closed("video"), 0u);
  const auto resumed = run_process({"axel", "-q", "-n", "4", "-o", out.string(), url("id=video")});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  EXPECT_FALSE(fs::exists(out.string() + ".st"));
  expect_whole(out);
  EXPECT_EQ(downloads_when_closed("video"), 1u);
}

// An answer the client drops unread counts nothing, even when all of it had
// gone into the socket buffers already: a small file's whole answer to a
// probe. HEAD counts nothing either.
TEST_F(DownloadResume, AProbeDroppedAfterTheHeadCountsNothing) {
  box_.write("share/small.bin", random_bytes(5000, 3));
  add("small", "share/small.bin", false);
  for (const char* id : {"small", "video"}) {
    SCOPED_TRACE(id);
    test::HttpClient probe(port_, 30s);
    ASSERT_TRUE(probe.send(std::string("GET /files?id=") + id +
                           " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n"));
    pollfd ready{probe.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1);
    probe.close();  // unread: the kernel resets the connection
    test::HttpClient head(port_, 30s);
    ASSERT_TRUE(head.send(std::string("HEAD /files?id=") + id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(head.reply(true));
    head.close();
    EXPECT_EQ(downloads_when_closed(id), 0u);
  }
  // The same small answer read whole, then the connection closed: counted.
  test::HttpClient reader(port_, 30s);
  ASSERT_TRUE(reader.send("GET /files?id=small HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n"));
  const auto whole = reader.reply();
  ASSERT_TRUE(whole && whole->complete);
  reader.close();
  EXPECT_EQ(downloads_when_closed("small"), 1u);
}

// A browser keeps its connection after a download: the count must not wait
// for that connection to end, only for the client to hold every byte.
class DeliveryGrace : public DownloadResume {
 protected:
  ServerLimits limits() override {
    ServerLimits limits;
    limits.delivery_grace = 200ms;
    return limits;
  }
};

TEST_F(DeliveryGrace, AKeptConnectionCountsOnceItsClientHoldsEveryByte) {
  test::HttpClient client(port_, 30s);
  ASSERT_TRUE(client.send("GET /files?id=video HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.head());
  // Far more than the socket buffers hold is still unsent or unacknowledged
  // while the client reads nothing: however long that lasts, no count.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(downloads("video"), 0u);
  while (client.buffer().size() < content_.size()) ASSERT_GT(client.fill(), 0);
  EXPECT_TRUE(client.buffer() == content_);
  // Every byte read, the connection kept and quiet: counted after the grace.
  EXPECT_TRUE(downloads_become("video", 1u));
  EXPECT_TRUE(client.open_now());
  EXPECT_EQ(server_->connection_count(), 1u);
}

// What a browser's download manager does after a drop: the rest of the file
// with If-Range carrying the first answer's ETag, which it trusts only while
// the file is the same.
TEST_F(DownloadResume, IfRangeResumesTheSameFileOnlyAndHeadCountsNothing) {
  const std::string target = "/files?id=video";
  // Each request on a connection of its own, closed once its answer is read.
  auto get = [&](std::string extra) {
    test::HttpClient client(port_, 30s);
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    return client.reply();
  };
  test::HttpClient head_client(port_, 30s);
  head_client.send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto head = head_client.reply(true);
  ASSERT_TRUE(head);
  head_client.close();
  EXPECT_EQ(downloads_when_closed("video"), 0u);

  const auto first = get("");
  ASSERT_TRUE(first && first->complete);
  EXPECT_EQ(first->status, 200u);
  const std::string etag = first->header("ETag");
  const std::string modified = first->header("Last-Modified");
  EXPECT_EQ(head->header("ETag"), etag);
  EXPECT_EQ(head->header("Last-Modified"), modified);
  EXPECT_TRUE(downloads_become("video", 1u));

  const std::size_t from = 5'000'000;
  for (const std::string& validator : {etag, modified}) {
    const auto rest =
        get("Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: " + validator + "\r\n");
    ASSERT_TRUE(rest && rest->complete) << validator;
    EXPECT_EQ(rest->status, 206u) << validator;
    EXPECT_EQ(rest->header("ETag"), etag);
    EXPECT_TRUE(rest->body == content_.substr(from)) << validator;
  }
  // Each answer that brings the file's end is a download: fetching the end
  // of a file one has whole again is downloading it again.
  EXPECT_TRUE(downloads_become("video", 3u));

  // The file is rewritten: the old ETag brings the whole new file.
  const std::string changed = random_bytes(content_.size(), 8);
  box_.write("share/video.bin", changed);
  const auto stale =
      get("Range: bytes=" + std::to_string(from) + "-\r\nIf-Range: " + etag + "\r\n");
  ASSERT_TRUE(stale && stale->complete);
  EXPECT_EQ(stale->status, 200u);
  EXPECT_NE(stale->header("ETag"), etag);
  EXPECT_EQ(stale->header("Content-Range"), "<absent>");
  EXPECT_TRUE(stale->body == changed);
  EXPECT_TRUE(downloads_become("video", 4u));
}

}  // namespace
}  // namespace oxlet
