// The cap on ZIP writers running at once, on a real server: clients that
// never read hold their writers, and whatever comes beyond the cap is
// refused at once while files, listings and the blocking pool stay free.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_server/served_fixture.hpp"
#include "support/http_client.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpClient;
using test::request;
using test::wait_for;

constexpr std::string_view kBusyText =
    "слишком много архивов скачивается одновременно \u2014 попробуйте позже";

class ArchiveWriters : public test::ServedTree {
 protected:
  void SetUp() override {
    // Far more than the socket buffers of a client that never reads take in,
    // so its writer waits for it. Sparse: nothing to write or read from disk.
    box_.write("Heavy/small.txt", "small");
    { std::ofstream create(root_ / "Heavy/heavy.bin"); }
    fs::resize_file(root_ / "Heavy/heavy.bin", 64 * 1024 * 1024);
    add("heavy", "Heavy", true);
    box_.write("note.txt", "a note");
    add("note", "note.txt", false);
    shares_.browse_id->set("browse");
    shares_.browse_enabled->store(true);
  }

  // A client that asks for the archive of Heavy and reads no further than
  // the head of the answer; kept only when the answer is `status`.
  std::unique_ptr<HttpClient> stalled_download(unsigned status = 200) {
    auto client = std::make_unique<HttpClient>(port_, 20s);
    if (!client->send(request("GET", "/files?id=heavy&zip=1"))) return nullptr;
    const auto head = client->head();
    if (!head || head->status != status) return nullptr;
    return client;
  }

  std::size_t busy_threads() { return rt_.blocking().thread_count() - rt_.blocking().idle_count(); }

  // Whether a job posted to the blocking pool now runs within `within`.
  bool blocking_pool_answers(std::chrono::milliseconds within) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    rt_.blocking().post([ran] { ran->set_value(); });
    return done.wait_for(within) == std::future_status::ready;
  }
};

void expect_busy_refusal(const test::HttpReply& reply) {
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.header("Retry-After"), "10");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, kBusyText);
  EXPECT_TRUE(reply.complete);
}

TEST_F(ArchiveWriters, BeyondTheCapArchivesAreRefusedAndNothingElseIs) {
  ServerLimits limits = patient_limits();
  limits.archive_writers = 2;
  start(limits);
  std::vector<std::unique_ptr<HttpClient>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(stalled_download());
    ASSERT_TRUE(stalled.back());
  }
  EXPECT_TRUE(wait_for([&] { return busy_threads() == 2; })) << busy_threads();

  // Every request on one kept-alive connection: a refusal keeps it too.
  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    unsigned status;  // 503: refused for want of a writer's place
  };
  const Case cases[] = {
      {"GET", "/files?id=heavy&zip=1", "", 503},
      {"GET", "/files?id=heavy&zip=1", "Range: bytes=100-199\r\n", 503},
      {"GET", "/files?id=heavy&sel=small.txt", "", 503},
      // A ticked name that leads nowhere is refused as such, before a place is
      // asked for.
      {"GET", "/files?id=heavy&sel=missing.txt", "", 400},
      {"GET", "/files?id=browse&sel=heavy&sel=note", "", 503},
      // HEAD starts no writer and needs no place.
      {"HEAD", "/files?id=heavy&zip=1", "", 200},
      {"GET", "/files?id=note", "", 200},
      {"GET", "/files?id=heavy", "", 200},
      {"GET", "/files?id=browse", "", 200},
  };
  HttpClient client(port_, 5s);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.headers);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(request(c.method, c.target, c.headers)));
    const auto reply = client.reply(std::string_view(c.method) == "HEAD");
    ASSERT_TRUE(reply);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    if (c.status == 503) {
      expect_busy_refusal(*reply);
    } else {
      EXPECT_EQ(reply->status, c.status);
      EXPECT_TRUE(reply->complete);
      EXPECT_EQ(reply->header("Retry-After"), "<absent>");
    }
  }
  // Only what went out whole counts; the stalled ones are not done.
  EXPECT_EQ(downloads("heavy"), 0u);
  EXPECT_EQ(downloads("note"), 1u);
  // The refused ones started nothing that is still running.
  EXPECT_TRUE(wait_for([&] { return busy_threads() == 2; })) << busy_threads();

  // A client gone gives its writer's place back.
  stalled.front()->abandon();
  stalled.front().reset();
  std::unique_ptr<HttpClient> next;
  EXPECT_TRUE(wait_for([&] { return (next = stalled_download()) != nullptr; }));
  ASSERT_TRUE(client.send(request("GET", "/files?id=heavy&zip=1")));
  const auto refused = client.reply();
  ASSERT_TRUE(refused);
  expect_busy_refusal(*refused);
  for (auto& held : stalled) {
    if (held) {
      EXPECT_TRUE(held->open_now());
    }
  }
}

TEST_F(ArchiveWriters, AWriterGivesItsPlaceBackWhenItEndsOrFails) {
  ServerLimits limits = patient_limits();
  limits.archive_writers = 1;
  start(limits);
  // A writer that fails: its file shrinks under it.
  std::unique_ptr<HttpClient> stalled = stalled_download();
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(stalled_download(503));
  fs::resize_file(root_ / "Heavy/heavy.bin", 1024 * 1024);
  EXPECT_NE(stalled->read_to_end(), 0);  // cut, not ended

  // A writer that ends: each complete download frees the place for the next.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::optional<test::HttpReply> reply;
    EXPECT_TRUE(wait_for([&] {
      HttpClient client(port_, 20s);
      if (!client.send(request("GET", "/files?id=heavy&zip=1"))) return false;
      reply = client.reply();
      return reply && reply->status == 200;
    }));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->complete);
    EXPECT_GT(reply->body.size(), 1024u * 1024u);
  }
  // The three that ended; not the one cut off.
  EXPECT_EQ(downloads_when_closed("heavy"), 3u);
}

// Raises the soft descriptor limit to the hard one; the soft limit after.
std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

TEST_F(ArchiveWriters, HundredsOfStalledArchiveDownloadsLeaveTheRestFree) {
  start();
  const std::size_t cap = ServerLimits{}.archive_writers;
  // Each client takes a descriptor here and one in the server.
  const std::size_t descriptors = raise_descriptor_limit();
  const std::size_t reserve = test::open_fds() + 200;
  ASSERT_GT(descriptors, reserve + 4 * cap);
  const std::size_t count = std::min<std::size_t>(600, (descriptors - reserve) / 2);

  std::vector<std::unique_ptr<HttpClient>> clients;
  for (std::size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<HttpClient>(port_, 20s));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send(request("GET", "/files?id=heavy&zip=1")));
  }
  std::size_t started = 0;
  std::size_t refused = 0;
  for (auto& client : clients) {
    const auto head = client->head();
    ASSERT_TRUE(head);
    if (head->status == 200) ++started;
    if (head->status == 503) ++refused;
  }
  EXPECT_EQ(started, cap);
  EXPECT_EQ(refused, count - cap);
  // Each writer waits for its client on a pool thread; no other job runs.
  EXPECT_TRUE(wait_for([&] { return busy_threads() == cap; })) << busy_threads();

  const auto timed = [&](std::string_view target) {
    const auto begin = std::chrono::steady_clock::now();
    HttpClient client(port_, 5s);
    EXPECT_TRUE(client.send(request("GET", target)));
    const auto reply = client.reply();
    EXPECT_TRUE(reply && reply->status == 200 && reply->complete) << target;
    return std::chrono::steady_clock::now() - begin;
  };
  EXPECT_LT(timed("/files?id=note"), 1s);
  EXPECT_LT(timed("/files?id=heavy"), 1s);
  EXPECT_TRUE(blocking_pool_answers(1s));
  for (auto& client : clients) EXPECT_TRUE(client->open_now());
}

}  // namespace
}  // namespace oxlet
