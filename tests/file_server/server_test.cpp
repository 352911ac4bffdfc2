#include "file_server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_server/error_page.hpp"
#include "file_server/http_head.hpp"
#include "file_server/served_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/http_client.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "support/varied_bytes.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::get;
using test::open_fds;
using test::random_bytes;
using test::read_file;
using test::run_process;
using test::wait_for;

using Reply = test::HttpReply;
using Client = test::HttpClient;

class Served : public test::ServedTree {
 protected:
  void SetUp() override {
    big_ = random_bytes(6 * 1024 * 1024 + 123, 1);
    box_.write("share/big.bin", big_);
    box_.write("share/small.txt", "small file content");
    box_.write("share/empty.bin", "");
    box_.write("share/Отчёт 2024.txt", "отчёт");
    box_.write("share/a b+c.txt", "space plus");
    box_.write("outside.txt", "SECRET");
    add("share", "share", true);
    add("big", "share/big.bin", false);
  }

  // The runtime's reactor opens its descriptors on first use, so they are made
  // before counting; a thread starting up may hold one for a moment, so the
  // count is read until it holds still.
  std::size_t open_fds_with_warm_runtime() {
    boost::asio::steady_timer timer(rt_.io());
    boost::asio::ip::tcp::socket socket(rt_.io());
    std::size_t count = open_fds();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(10ms);
      const std::size_t now = std::exchange(count, open_fds());
      if (now == count) break;
    }
    return count;
  }

  // curl's status code, with the body written to `out`.
  std::string curl(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> argv{"curl", "-sS",        "--max-time", "60",
                                  "-o",   out.string(), "-w",         "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  std::string big_;
};

TEST_F(Served, DownloadsAndRangesThroughCurl) {
  start();
  const fs::path out = box_.path() / "out";
  EXPECT_EQ(curl({url("id=big")}, out), "200");
  EXPECT_TRUE(read_file(out) == big_);
  EXPECT_EQ(curl({url("id=share&path=%D0%9E%D1%82%D1%87%D1%91%D1%82+2024.txt")}, out), "200");
  EXPECT_EQ(read_file(out), "отчёт");
  EXPECT_EQ(curl({url("id=share&path=a+b%2Bc.txt")}, out), "200");
  EXPECT_EQ(read_file(out), "space plus");
  EXPECT_EQ(curl({url("id=share&path=empty.bin")}, out), "200");
  EXPECT_EQ(read_file(out), "");

  const std::uint64_t size = big_.size();
  struct Case {
    std::string range;
    std::string code;
    std::uint64_t first, last;  // of the expected body
  };
  const Case cases[] = {
      {"bytes=0-0", "206", 0, 0},
      {"bytes=2097150-2097153", "206", 2097150, 2097153},  // across one sendfile call's cap
      {"bytes=1000-5000000", "206", 1000, 5000000},
      {"bytes=5000000-", "206", 5000000, size - 1},
      {"bytes=-3", "206", size - 3, size - 1},
      {"bytes=-100000000", "206", 0, size - 1},
      {"bytes=9-5", "200", 0, size - 1},
      {"bytes=0-1,3-4", "200", 0, size - 1},
      {"bytes= 2 - 4", "206", 2, 4},
      {"bytes=" + std::to_string(size) + "-", "416", 1, 0},
      {"bytes=-0", "416", 1, 0},
  };
  std::uint64_t before = downloads("big");
  std::uint64_t counted = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(curl({"-H", "Range: " + c.range, url("id=big")}, out), c.code) << c.range;
    const std::string expected = c.first > c.last ? "" : big_.substr(c.first, c.last - c.first + 1);
    EXPECT_TRUE(read_file(out) == expected) << c.range;
    if (c.code == "200" || (c.code == "206" && c.last == size - 1)) ++counted;
  }
  EXPECT_EQ(downloads_when_closed("big"), before + counted);
}

TEST_F(Served, ResumedDownloadEndsByteIdentical) {
  start();
  const fs::path out = box_.path() / "resumed";
  box_.write("resumed", std::string_view(big_).substr(0, 2'500'001));
  EXPECT_EQ(curl({"-C", "-", url("id=share&path=big.bin")}, out), "206");
  EXPECT_TRUE(read_file(out) == big_);
  // The answer that brought the end counts, wherever the download began.
  EXPECT_EQ(downloads_when_closed("share"), 1u);
}

TEST_F(Served, HeadSendsTheHeadersOnlyAndCountsNothing) {
  start();
  Client client(port_);
  // Pipelined on one connection: a body after the HEAD answer would be read
  // as the start of the next answer.
  ASSERT_TRUE(client.send("HEAD /files?id=big HTTP/1.1\r\nHost: x\r\n\r\n" +
                          get("/files?id=share&path=small.txt")));
  auto head = client.reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(big_.size()));
  auto next = client.reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "small file content");
  EXPECT_EQ(downloads("big"), 0u);

  ASSERT_TRUE(client.send("HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n" +
                          get("/files?id=big", "Range: bytes=1-2\r\n")));
  auto page = client.reply(true);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404u);
  EXPECT_EQ(page->header("Content-Length"),
            std::to_string(std::get<std::string>(error_page(ErrorPageKind::NotFound).body).size()));
  auto range = client.reply();
  ASSERT_TRUE(range);
  EXPECT_EQ(range->body, big_.substr(1, 2));
  EXPECT_EQ(downloads("big"), 0u);
  // The small file's answer, taken: the client asked on.
  EXPECT_EQ(downloads("share"), 1u);
}

TEST_F(Served, FileAnswerOnTheWire) {
  start();
  Client client(port_);
  ASSERT_TRUE(client.send(get("/files?id=share&path=small.txt", "Range: bytes=6-9\r\n")));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status_line, "HTTP/1.1 206 Partial Content");
  std::vector<std::string> names;
  for (const auto& [name, value] : reply->headers) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Content-Type", "X-Content-Type-Options", "Accept-Ranges",
                                      "Content-Disposition", "ETag", "Last-Modified",
                                      "Cache-Control", "Content-Range", "Content-Length", "Date"}));
  EXPECT_EQ(reply->header("Content-Range"), "bytes 6-9/18");
  EXPECT_EQ(reply->body, "file");
  EXPECT_EQ(reply->header("Date").size(), 29u);
}

// A browser keeps what it downloads and asks again with its validators
// before it uses it: 304 without a body or a length while they hold, on a
// connection that goes on; the new bytes once the file changed.
TEST_F(Served, ConditionalRequestsOnTheWire) {
  shares_.browse_id->set("browse");
  start();
  Client client(port_);
  ASSERT_TRUE(client.send(get("/files?id=share&path=small.txt")));
  const auto first = client.reply();
  ASSERT_TRUE(first && first->status == 200);
  EXPECT_EQ(first->header("Cache-Control"), "no-cache");
  const std::string etag = first->header("ETag");
  const std::string modified = first->header("Last-Modified");

  const std::string target = "/files?id=share&path=small.txt";
  struct Case {
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {get(target, "If-None-Match: " + etag + "\r\n"), 304},
      {get(target, "If-None-Match: W/" + etag + "\r\n"), 304},
      {get(target, "If-None-Match: \"a\"\r\nIf-None-Match: \"b\", " + etag + "\r\n"), 304},
      {get(target, "If-None-Match: *\r\n"), 304},
      {"HEAD " + target + " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag + "\r\n\r\n", 304},
      {get(target, "If-Modified-Since: " + modified + "\r\n"), 304},
      {get(target, "If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n"), 200},
      // One date only: two fields of it are no date.
      {get(target,
           "If-Modified-Since: " + modified + "\r\nIf-Modified-Since: " + modified + "\r\n"),
       200},
  };
  // An answer is settled as taken when the next request comes: every check
  // sees the answers before the last.
  std::uint64_t counted = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(client.send(c.request));
    const auto reply = client.reply(c.request.starts_with("HEAD"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(downloads("share"), counted);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("ETag"), etag);
    EXPECT_EQ(reply->header("Cache-Control"), "no-cache");
    if (c.status == 304) {
      EXPECT_EQ(reply->header("Last-Modified"), modified);
      EXPECT_EQ(reply->header("Content-Length"), "<absent>");
      EXPECT_EQ(reply->header("Content-Type"), "<absent>");
    } else {
      EXPECT_EQ(reply->body, "small file content");
      ++counted;
    }
  }
  // Nothing followed a 304 as a body: the connection still reads answers right.
  ASSERT_TRUE(client.send(get("/files?id=big", "Range: bytes=0-9\r\n")));
  const auto after = client.reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 206u);
  EXPECT_EQ(after->body, big_.substr(0, 10));
  EXPECT_EQ(downloads("share"), counted);

  // Changed: the old validators bring the new file.
  std::this_thread::sleep_for(10ms);
  box_.write("share/small.txt", "changed content");
  ASSERT_TRUE(client.send(get(target, "If-None-Match: " + etag + "\r\n")));
  const auto changed = client.reply();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200u);
  EXPECT_NE(changed->header("ETag"), etag);
  EXPECT_EQ(changed->body, "changed content");

  // An archive has an ETag but no date: only If-None-Match makes it 304, and
  // a 304 writes and counts nothing.
  ASSERT_TRUE(client.send(get("/files?id=share&zip=1")));
  const auto archive = client.reply();
  ASSERT_TRUE(archive && archive->status == 200 && archive->complete);
  EXPECT_EQ(archive->header("Cache-Control"), "no-cache");
  EXPECT_EQ(archive->header("Last-Modified"), "<absent>");
  const std::string archive_tag = archive->header("ETag");
  ASSERT_TRUE(client.send(get("/files?id=share&zip=1", "If-None-Match: " + archive_tag + "\r\n")));
  const auto kept = client.reply();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 304u);
  EXPECT_EQ(kept->header("ETag"), archive_tag);
  EXPECT_EQ(kept->header("Content-Length"), "<absent>");
  EXPECT_EQ(downloads("share"), counted + 2);  // the changed file and the archive
  ASSERT_TRUE(client.send(get("/files?id=share&zip=1",
                              "If-Modified-Since: " + http_date(std::time(nullptr)) + "\r\n")));
  const auto dated = client.reply();
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->status, 200u);
  EXPECT_TRUE(dated->body == archive->body);

  // Listings and error pages are as they were.
  ASSERT_TRUE(client.send(get("/files?id=share")));
  const auto listing = client.reply();
  ASSERT_TRUE(listing && listing->status == 200);
  EXPECT_EQ(listing->header("ETag"), "<absent>");
  EXPECT_EQ(downloads("share"), counted + 3);
  ASSERT_TRUE(client.send(get("/files?id=browse", "If-None-Match: *\r\n")));
  const auto disabled = client.reply();
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->status, 404u);
}

TEST_F(Served, ErrorPagesAndRefusalsKeepTheConnection) {
  shares_.browse_id->set("browse");
  start();
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
  };
  auto page = [](ErrorPageKind kind) { return std::get<std::string>(error_page(kind).body); };
  const Case cases[] = {
      {"POST /files?id=big HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405, ""},
      {"DELETE /files HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
      {get("/"), 404, page(ErrorPageKind::NotFound)},
      {get("/files/"), 404, page(ErrorPageKind::NotFound)},
      {"POST /elsewhere HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       404, page(ErrorPageKind::NotFound)},
      {get("/files"), 404, page(ErrorPageKind::IncompleteLink)},
      {get("/files?id=gone"), 404, page(ErrorPageKind::LinkInactive)},
      {get("/files?id=browse"), 404, page(ErrorPageKind::BrowserDisabled)},
      {get("/files?id=share&path=missing"), 404, page(ErrorPageKind::ItemUnavailable)},
      {get("/files?id=share&path=../outside.txt"), 404, page(ErrorPageKind::ItemUnavailable)},
      {get("/files?id=a&id=b"), 400, "Failed to deserialize query string: duplicate field `id`"},
  };
  Client client(port_);
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.reply();
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, c.status) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
    if (c.status == 405) {
      EXPECT_EQ(reply->header("Allow"), "GET,HEAD");
      EXPECT_EQ(reply->header("Content-Length"), "0");
    }
    if (c.status == 404) {
      EXPECT_EQ(reply->headers[0],
                (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
      EXPECT_EQ(reply->header("Cache-Control"), "no-store");
    }
    EXPECT_EQ(reply->header("Connection"), "<absent>");
  }
  EXPECT_EQ(downloads("big"), 0u);
}

TEST_F(Served, ProtocolDetails) {
  start();
  {  // HTTP/1.0 closes unless asked to keep the connection.
    Client client(port_);
    ASSERT_TRUE(client.send("GET /files?id=share&path=small.txt HTTP/1.0\r\n\r\n"));
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "small file content");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.closes());
  }
  {
    Client client(port_);
    ASSERT_TRUE(client.send("GET /files HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection"), "keep-alive");
    ASSERT_TRUE(client.send(get("/files?id=share&path=small.txt", "Connection: close\r\n")));
    reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.closes());
  }
  {  // Pipelined requests are answered in order.
    Client client(port_);
    ASSERT_TRUE(client.send(get("/files?id=share&path=small.txt") + get("/nothing") +
                            get("/files?id=share&path=empty.bin") +
                            get("/files?id=big", "Range: bytes=-4\r\n")));
    EXPECT_EQ(client.reply()->body, "small file content");
    EXPECT_EQ(client.reply()->status, 404u);
    EXPECT_EQ(client.reply()->header("Content-Length"), "0");
    EXPECT_EQ(client.reply()->body, big_.substr(big_.size() - 4));
  }
  {  // Malformed requests are refused and the connection closed.
    for (std::string_view bad : {"GARBAGE\r\n\r\n", "GET /files HTTP/9.9\r\n\r\n",
                                 "GET /files HTTP/1.1\r\nBad Header\r\n\r\n"}) {
      Client client(port_);
      ASSERT_TRUE(client.send(bad));
      auto reply = client.reply();
      ASSERT_TRUE(reply) << bad;
      EXPECT_EQ(reply->status, 400u) << bad;
      EXPECT_TRUE(client.closes()) << bad;
    }
  }
}

TEST_F(Served, OversizedHeadsAndBodiesAreRefused) {
  start();
  {  // Long queries (a selection of many long names) fit.
    Client client(port_);
    ASSERT_TRUE(client.send(get("/files?id=share&path=" + std::string(50'000, 'a'))));
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::get<std::string>(error_page(ErrorPageKind::ItemUnavailable).body));
  }
  for (const std::string& request :
       {get("/files?id=share", "X-Fill: " + std::string(100'000, 'x') + "\r\n"),
        get("/files?id=share&path=" + std::string(70'000, 'a')), get("/files", [] {
          std::string many;
          for (int i = 0; i < 8000; ++i) many += "H" + std::to_string(i) + ": v\r\n";
          return many;
        }())}) {
    Client client(port_);
    client.send(request);  // the server may stop reading before the end
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 431u);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(client.closes());
  }
  {
    Client client(port_);
    client.send("POST /files HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                std::string(100'000, 'b'));
    auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_TRUE(client.closes());
  }
}

TEST_F(Served, ShrinkingFileEndsTheAnswerEarly) {
  const std::string content = random_bytes(64 * 1024 * 1024, 2);
  const fs::path path = box_.write("share/shrinks.bin", content);
  start();
  Client client(port_);
  ASSERT_TRUE(client.send(get("/files?id=share&path=shrinks.bin")));
  auto reply = client.head();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header("Content-Length"), std::to_string(content.size()));
  while (client.buffer().size() < 65536) ASSERT_GT(client.fill(), 0);
  fs::resize_file(path, 1024 * 1024);

  EXPECT_TRUE(client.closes());  // no hang
  const std::string& got = client.buffer();
  EXPECT_LT(got.size(), content.size());  // no padding
  // What was sent before the file shrank is the file's; sendfile(2) hands
  // pages to the socket without copying, so bytes still in flight when the
  // file shrank need not be.
  const std::size_t kept = 1024 * 1024;
  EXPECT_TRUE(got.substr(0, kept) == content.substr(0, std::min(kept, got.size())));
}

TEST_F(Served, SlowSendersAndNonReadersDoNotHoldUpADownload) {
  const std::string large = random_bytes(48 * 1024 * 1024, 3);
  box_.write("share/large.bin", large);
  start();  // default limits: nobody here is cut while the download runs

  std::vector<std::unique_ptr<Client>> non_readers;
  for (int i = 0; i < 20; ++i) {
    non_readers.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(non_readers.back()->send(get("/files?id=share&path=large.bin")));
  }
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(slow.back()->connected());
  }
  // Headers one byte at a time, never finished while the download runs.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string start = "GET /files?id=share&path=small.txt HTTP/1.1\r\nX-Slow: ";
    for (std::size_t i = 0; !done; ++i) {
      const char byte = i < start.size() ? start[i] : 'x';
      for (auto& c : slow) c->send(std::string_view(&byte, 1));
      std::this_thread::sleep_for(20ms);
    }
  });

  const fs::path out = box_.path() / "large.out";
  const auto started = std::chrono::steady_clock::now();
  // Far below the request timeout: a download that had to wait for the slow
  // senders would run out of time.
  EXPECT_EQ(curl({"--max-time", "20", url("id=share&path=large.bin")}, out), "200");
  const auto took = std::chrono::steady_clock::now() - started;
  done = true;
  trickle.join();
  EXPECT_TRUE(read_file(out) == large);
  RecordProperty(
      "download_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  // The slow and the stalled are still connected, still waiting.
  for (auto& c : slow) EXPECT_TRUE(c->open_now());
  for (auto& c : non_readers) EXPECT_TRUE(c->open_now());
}

TEST_F(Served, TimeoutsCloseIdleSlowAndStalledConnections) {
  const std::string large = random_bytes(64 * 1024 * 1024, 5);
  box_.write("share/large.bin", large);
  ServerLimits limits = patient_limits();
  limits.request_timeout = 500ms;
  limits.idle_timeout = 300ms;
  limits.stall_timeout = 500ms;
  start(limits);

  Client silent(port_);
  Client idle(port_);
  ASSERT_TRUE(idle.send(get("/files?id=share&path=small.txt")));
  ASSERT_TRUE(idle.reply());
  Client stalled(port_);
  ASSERT_TRUE(stalled.send(get("/files?id=share&path=large.bin")));
  Client trickling(port_);
  // Progress does not extend the time for a request.
  const std::string request = get("/files?id=share&path=small.txt");
  for (std::size_t i = 0; i < 15; ++i) {
    trickling.send(request.substr(i, 1));
    std::this_thread::sleep_for(100ms);
  }

  EXPECT_TRUE(silent.closes());
  EXPECT_TRUE(idle.closes());
  EXPECT_TRUE(trickling.closes());
  EXPECT_EQ(trickling.buffer(), "");
  EXPECT_TRUE(stalled.closes());
  EXPECT_LT(stalled.buffer().size(), large.size());
}

// A large body goes out from the send pool. A deadline that passes while such
// a call waits in the pool's queue ends the client's connection at once, and
// the socket's descriptor stays the connection's until the call is back: a
// file opened meanwhile never receives the body's bytes.
TEST_F(Served, AStallWhileASendWaitsForThePoolEndsTheClientAndWritesNowhereElse) {
  const std::string large = random_bytes(16 * 1024 * 1024, 9);
  box_.write("share/large.bin", large);
  ServerLimits limits = patient_limits();
  limits.stall_timeout = 300ms;
  start(limits);
  // Every send thread held, and more jobs queued than there are threads.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 64; ++i) rt_.sends().post([released] { released.wait(); });

  Client client(port_);
  ASSERT_TRUE(client.send(get("/files?id=share&path=large.bin")));
  EXPECT_TRUE(client.closes());
  EXPECT_LT(client.buffer().size(), large.size());
  // Enough files to take the lowest free numbers, a closed socket's among them.
  std::vector<UniqueFd> probes;
  for (int i = 0; i < 64; ++i) {
    const std::string path = (root_ / ("probe-" + std::to_string(i))).string();
    probes.emplace_back(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(probes.back());
  }
  release.set_value();
  EXPECT_TRUE(wait_for([&] { return server_->connection_count() == 0; }));
  EXPECT_TRUE(rt_.sends().wait_idle(10s));
  for (const UniqueFd& probe : probes) {
    struct stat status {};
    ASSERT_EQ(::fstat(probe.get(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
  }
}

// A kept-alive connection that stays quiet between requests is parked (its
// task, timer and buffers go) and answers again as before: a request at a
// time, two at once, and a stop closes it. Every answer counts once taken.
TEST_F(Served, AQuietKeptConnectionIsParkedAndAnswersAgain) {
  ServerLimits limits = patient_limits();
  limits.park_after = 20ms;
  start(limits);
  const std::string small = get("/files?id=share&path=small.txt");
  Client kept(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.send(small));
    auto reply = kept.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "small file content");
    EXPECT_TRUE(wait_for([&] { return server_->parked_count() == 1; })) << i;
    EXPECT_EQ(server_->connection_count(), 1u);
    EXPECT_TRUE(kept.open_now());
  }
  ASSERT_TRUE(kept.send(small + small));
  for (int i = 0; i < 2; ++i) {
    auto reply = kept.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "small file content");
  }
  EXPECT_TRUE(downloads_become("share", 4u));

  EXPECT_TRUE(wait_for([&] { return server_->parked_count() == 1; }));
  server_->stop();
  EXPECT_TRUE(kept.closes());
  EXPECT_TRUE(wait_for([&] { return server_->finished(); }));
  EXPECT_EQ(server_->connection_count(), 0u);
  // The last answer, kept by its client until the server closed: taken.
  EXPECT_EQ(downloads("share"), 5u);
}

// A client that keeps sending one byte at a time, on a new connection and on
// a kept-alive one, is cut once the request timeout has passed since the
// request's first byte, while it is still sending.
TEST_F(Served, TricklingPastTheRequestTimeoutIsCut) {
  ServerLimits limits = patient_limits();
  limits.request_timeout = 500ms;
  start(limits);

  Client fresh(port_);
  Client kept(port_);
  ASSERT_TRUE(kept.send(get("/files?id=share&path=small.txt")));
  ASSERT_TRUE(kept.reply());
  for (Client* client : {&fresh, &kept}) {
    const auto started = std::chrono::steady_clock::now();
    bool cut = false;
    // Far longer than the timeout, and far more bytes than a head holds here.
    for (int i = 0; i < 60 && !cut; ++i) {
      cut = !client->send("x") || !client->open_now();
      std::this_thread::sleep_for(50ms);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(cut);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(client->closes());
    EXPECT_EQ(client->buffer(), "");
  }
}

// Beyond the cap a connection waits in the listen queue, unanswered, and is
// served once another one ends.
TEST_F(Served, ConnectionsBeyondTheCapWaitUntilOneEnds) {
  ServerLimits limits = patient_limits();
  limits.max_connections = 2;
  start(limits);

  auto first = std::make_unique<Client>(port_);
  Client second(port_);
  for (Client* client : {first.get(), &second}) {
    ASSERT_TRUE(client->send(get("/files?id=share&path=small.txt")));
    ASSERT_TRUE(client->reply());
  }
  Client third(port_, 400ms);
  ASSERT_TRUE(third.connected());  // the kernel's listen queue took it
  ASSERT_TRUE(third.send(get("/files?id=share&path=small.txt")));
  EXPECT_FALSE(third.head());
  EXPECT_TRUE(third.open_now());

  first.reset();
  third.set_timeout(5s);
  auto reply = third.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "small file content");
  // Still two: the second waits for nothing, a fourth would.
  ASSERT_TRUE(second.send(get("/files?id=share&path=small.txt")));
  EXPECT_TRUE(second.reply());
}

TEST_F(Served, StopLetsAnAnswerInProgressFinish) {
  const std::size_t fds_before = open_fds_with_warm_runtime();
  start();
  Client idle(port_);
  ASSERT_TRUE(idle.send(get("/files?id=share&path=small.txt")));
  ASSERT_TRUE(idle.reply());
  Client downloading(port_);
  ASSERT_TRUE(downloading.send(get("/files?id=big")));
  auto reply = downloading.head();
  ASSERT_TRUE(reply);
  Client waiting(port_);
  ASSERT_TRUE(waiting.send("GET /files?id=big HTTP/1.1\r\n"));  // half a request

  server_->stop();
  server_->stop();
  EXPECT_TRUE(idle.closes());
  EXPECT_TRUE(waiting.closes());
  EXPECT_TRUE(wait_for([&] { return !Client(port_).connected(); }));

  EXPECT_TRUE(downloading.closes());  // after the whole answer: no keep-alive
  EXPECT_TRUE(downloading.buffer() == big_);
  EXPECT_TRUE(wait_for([&] { return server_->finished(); }));
  EXPECT_EQ(downloads("big"), 1u);

  // Nothing of the server is left open: only the three clients' sockets.
  EXPECT_TRUE(wait_for([&] { return open_fds() <= fds_before + 3; })) << open_fds();
}

TEST_F(Served, CancelCutsEverything) {
  const std::string large = random_bytes(64 * 1024 * 1024, 4);
  box_.write("share/large.bin", large);
  const std::size_t fds_before = open_fds_with_warm_runtime();
  start();
  Client downloading(port_);
  ASSERT_TRUE(downloading.send(get("/files?id=share&path=large.bin")));
  ASSERT_TRUE(downloading.head());
  Client idle(port_);
  ASSERT_TRUE(idle.send(get("/files")));
  ASSERT_TRUE(idle.reply());

  std::thread other([&] { server_->cancel(); });  // from any thread
  other.join();
  EXPECT_TRUE(idle.closes());
  EXPECT_TRUE(downloading.closes());
  EXPECT_LT(downloading.buffer().size(), large.size());
  EXPECT_TRUE(wait_for([&] { return server_->finished(); }));
  EXPECT_FALSE(Client(port_).connected());
  EXPECT_TRUE(wait_for([&] { return open_fds() <= fds_before + 2; })) << open_fds();
}

TEST_F(Served, AStoppedServerReleasesEverything) {
  const std::size_t fds_before = open_fds_with_warm_runtime();
  start();
  std::shared_ptr<FileServer> handle = std::move(server_);
  {
    Client client(port_);
    ASSERT_TRUE(client.send(get("/files?id=share&path=small.txt")));
    ASSERT_TRUE(client.reply());
    handle->stop();
    EXPECT_TRUE(client.closes());
  }
  EXPECT_TRUE(wait_for([&] { return handle->finished(); }));
  handle->cancel();  // harmless once stopped
  handle.reset();
  // The server's tasks held the shared handles; all of them are gone.
  EXPECT_TRUE(wait_for([&] { return shares_.items.use_count() == 1; }));
  EXPECT_TRUE(wait_for([&] { return open_fds() <= fds_before; })) << open_fds();
}

}  // namespace
}  // namespace oxlet
