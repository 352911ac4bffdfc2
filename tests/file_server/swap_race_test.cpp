// Whoever can write inside a shared folder may swap a folder on the way for a
// link to somewhere else while requests run. Not one byte from outside the
// share may reach a client: not in a file, a listing or an archive.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "served_fixture.hpp"
#include "support/http_client.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRaceTime = 3s;

class SwapRace : public test::ServedTree {
 protected:
  void SetUp() override {
    box_.write("share/sub/f", "inside");
    box_.write("share/sub/inner-entry.txt", "inside too");
    box_.write("share/top.txt", "top");
    box_.write("out/f", "SECRET");
    box_.write("out/outside-entry.txt", "SECRET");
    add("share", "share", true);
    start();
  }

  void TearDown() override {
    stop_swapping();
    ServedTree::TearDown();
  }

  // Swaps share/sub for a link to out/ and back, as fast as it can; the link
  // alternates between an absolute and a relative target.
  void start_swapping() {
    swapper_ = std::thread([this] {
      const fs::path sub = root_ / "share/sub";
      const fs::path real = root_ / "share/sub_real";
      const std::string targets[] = {(root_ / "out").native(), "../out"};
      for (std::size_t i = 0; !stop_.load(); ++i) {
        if (::rename(sub.c_str(), real.c_str()) != 0) continue;
        if (::symlink(targets[i % 2].c_str(), sub.c_str()) == 0) {
          swaps_.fetch_add(1);
          ::unlink(sub.c_str());
        }
        ::rename(real.c_str(), sub.c_str());
      }
    });
  }

  void stop_swapping() {
    stop_.store(true);
    if (swapper_.joinable()) swapper_.join();
  }

  // Asks for `target` again and again for kRaceTime on kept-alive
  // connections (a new one when the server closes), and hands every raw
  // answer to `look`.
  template <class Look>
  void hammer(std::string_view target, Look look) {
    start_swapping();
    const auto until = std::chrono::steady_clock::now() + kRaceTime;
    const std::string request =
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    while (std::chrono::steady_clock::now() < until) {
      test::HttpClient client(port_);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(request));
      client.read_to_end();
      look(client.buffer());
    }
    stop_swapping();
    EXPECT_GT(swaps_.load(), 100u) << "the swapper barely ran";
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread swapper_;
};

bool contains(std::string_view answer, std::string_view text) {
  return answer.find(text) != std::string_view::npos;
}

TEST_F(SwapRace, AFileDownloadNeverServesWhatTheLinkPointsTo) {
  std::uint64_t inside = 0, secret = 0, answers = 0;
  hammer("/files?id=share&path=sub/f", [&](const std::string& answer) {
    ++answers;
    if (contains(answer, "SECRET")) ++secret;
    if (answer.ends_with("\r\n\r\ninside")) ++inside;
  });
  EXPECT_EQ(secret, 0u) << "of " << answers;
  EXPECT_GT(inside, 0u) << "of " << answers;
}

TEST_F(SwapRace, AListingNeverShowsTheEntriesOfWhatTheLinkPointsTo) {
  std::uint64_t inside = 0, secret = 0, answers = 0;
  hammer("/files?id=share&path=sub", [&](const std::string& answer) {
    ++answers;
    if (contains(answer, "outside-entry")) ++secret;
    if (contains(answer, "inner-entry")) ++inside;
  });
  EXPECT_EQ(secret, 0u) << "of " << answers;
  EXPECT_GT(inside, 0u) << "of " << answers;
}

TEST_F(SwapRace, AnArchiveNeverHoldsWhatTheLinkPointsTo) {
  // The subfolder itself, and the whole share with the subfolder inside it:
  // the writer then meets the swap long after the scan.
  for (std::string_view target :
       {"/files?id=share&path=sub&zip=1", "/files?id=share&zip=1", "/files?id=share&sel=sub"}) {
    SCOPED_TRACE(target);
    std::uint64_t inside = 0, secret = 0, answers = 0;
    swaps_.store(0);
    stop_.store(false);
    hammer(target, [&](const std::string& answer) {
      ++answers;
      if (contains(answer, "SECRET") || contains(answer, "outside-entry")) ++secret;
      if (contains(answer, "inner-entry")) ++inside;
    });
    EXPECT_EQ(secret, 0u) << "of " << answers;
    EXPECT_GT(inside, 0u) << "of " << answers;
  }
}

}  // namespace
}  // namespace oxlet
