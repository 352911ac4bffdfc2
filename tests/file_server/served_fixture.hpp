#pragma once
// A fixture with the /files server running on loopback over a temporary tree,
// for tests that talk to it through real sockets.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "file_server/server.hpp"
#include "runtime/runtime.hpp"
#include "shares/share_items.hpp"
#include "support/sandbox.hpp"

namespace oxlet::test {

// The descriptors open in the process.
inline std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

class ServedTree : public ::testing::Test {
 protected:
  // As the app's start-up does: a client that leaves in the middle of an
  // answer must not end the process.
  ServedTree() { ::signal(SIGPIPE, SIG_IGN); }

  void TearDown() override {
    if (server_) {
      server_->cancel();
      EXPECT_TRUE(wait_for([&] { return server_->finished(); }));
    }
  }

  // Shares `path` (absolute, or below the tree) under `id`, named after its
  // last component unless `name` is given.
  void add(std::string id, const std::filesystem::path& path, bool folder, std::string name = {}) {
    ShareItem item;
    item.id = std::move(id);
    item.is_folder = folder;
    item.path = path.is_absolute() ? path : root_ / path;
    item.name = name.empty() ? item.path.filename().string() : std::move(name);
    shares_.items->insert(item);
  }

  // The count of the shared item `id`; an id shared by nothing fails the
  // test.
  std::uint64_t downloads(const std::string& id) {
    const std::optional<ShareItem> item = shares_.items->find(id);
    if (!item) {
      ADD_FAILURE() << "no shared item " << id;
      return 0;
    }
    return item->downloads;
  }

  // A download counts once its last byte has gone out, so a client may hold
  // every byte a moment before the count moves: these wait for it.
  bool downloads_become(const std::string& id, std::uint64_t n) {
    return wait_for([&] { return downloads(id) == n; });
  }
  // The count once every connection has ended, after clients that close
  // theirs: nothing is left to count.
  std::uint64_t downloads_when_closed(const std::string& id) {
    EXPECT_TRUE(wait_for([&] { return server_->connection_count() == 0; }));
    return downloads(id);
  }

  // The clients here may drop an answer they did not read after whatever
  // pause a busy machine gives them: the grace before a quiet connection's
  // answer counts is set beyond any of them (and tested on its own).
  static ServerLimits patient_limits() {
    ServerLimits limits;
    limits.delivery_grace = std::chrono::minutes(10);
    return limits;
  }

  void start(ServerLimits limits = patient_limits()) {
    auto listener = open_loopback_listener(rt_.io());
    ASSERT_TRUE(listener) << listener.error().message();
    server_ = FileServer::start(rt_, std::move(*listener), shares_, limits);
    port_ = server_->port();
  }

  std::string url(std::string_view query) {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files?" + std::string(query);
  }

  Sandbox box_;
  std::filesystem::path root_ = std::filesystem::canonical(box_.path());
  ShareHandles shares_;
  Runtime rt_{2};
  std::shared_ptr<FileServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace oxlet::test
