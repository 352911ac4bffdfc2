// What a process that someone else starts from ours inherits: nothing of
// ours. The web view's launcher starts its helpers inheriting every
// descriptor not marked close-on-exec, so a listener or a connection left
// unmarked would live on in them, and a pidfd or a pipe would keep a
// process's ends open.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include "base/json.hpp"
#include "core/native_side.hpp"
#include "support/fake_window.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The descriptors open in this process, each with what it refers to.
std::map<int, std::string> own_descriptors() {
  std::map<int, std::string> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    open.emplace(std::stoi(entry.path().filename().string()), ec ? "?" : target.string());
  }
  return open;
}

// The descriptors a child started with posix_spawn (as any library may start
// one) finds open, each as "N -> target", but its standard streams and the
// one `ls` reads its listing through.
std::map<int, std::string> inherited_by_a_child() {
  const test::ProcessResult listed = test::run_process({"ls", "-l", "/proc/self/fd/"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  std::map<int, std::string> inherited;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name_start = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(name_start, arrow - name_start));
    const std::string target = line.substr(arrow + 4);
    if (fd <= 2 || target.starts_with("/proc/")) continue;
    inherited.emplace(fd, target);
  }
  return inherited;
}

CommandResult call(Dispatcher& dispatcher, std::string_view cmd, const Json& args) {
  std::promise<CommandResult> answered;
  std::future<CommandResult> answer = answered.get_future();
  dispatcher.call(cmd, args, [&](CommandResult r) { answered.set_value(std::move(r)); });
  if (answer.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << cmd << " never answered";
    std::abort();  // the reply still refers to this frame
  }
  return answer.get();
}

int local_port(const fs::path& config) {
  std::ifstream in(config);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("localPort = ")) return std::stoi(line.substr(12));
  }
  return 0;
}

TEST(InheritedDescriptors, AChildStartedByAnyoneGetsNoneOfOurs) {
  test::Sandbox sandbox;
  test::ScopedEnv home("HOME", (sandbox / "home").c_str());
  test::ScopedEnv data_home("XDG_DATA_HOME", (sandbox / "xdg").c_str());
  sandbox.write("share/small.txt", "small");
  // Larger than what the socket buffers take while the client reads nothing.
  sandbox.write("share/large.bin", std::string(16 * 1024 * 1024, 'x'));
  // What the test process had before the native side started: inherited
  // from whoever ran the test, not ours.
  const std::map<int, std::string> before = own_descriptors();

  test::FakeWindow window;
  NativeSide native(window);
  const std::string record = (sandbox / "tunnel.record").string();
  ASSERT_TRUE(call(native.dispatcher, "start_tunnel",
                   Json{{"id", "t"},
                        {"domain", "example.com"},
                        {"authtoken", "record=" + record + ";out=start proxy success"},
                        {"subdomain", "demo"},
                        {"localPort", 3000}}));
  const CommandResult shared =
      call(native.dispatcher, "start_share",
           Json{{"paths",
                 {(sandbox / "share/small.txt").string(), (sandbox / "share/large.bin").string()}},
                {"subdomain", "demo"},
                {"domain", "example.com"},
                {"authtoken", ""}});
  ASSERT_TRUE(shared) << shared.error();
  const test::StubRecord tunnel = test::read_stub_record(record);
  ASSERT_TRUE(test::process_running(tunnel.pid));
  const int port = local_port(sandbox / "xdg" / OXLET_APP_ID / "tunnel-share-demo-0.toml");
  ASSERT_NE(port, 0);

  // A kept-alive connection after a whole answer, and one in the middle of
  // a download that its client does not read.
  const std::string small_id = (*shared)[0]["id"].get<std::string>();
  const std::string large_id = (*shared)[1]["id"].get<std::string>();
  test::HttpClient idle(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(idle.send("GET /files?id=" + small_id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto whole = idle.reply();
  ASSERT_TRUE(whole && whole->complete && whole->body == "small");
  test::HttpClient stalled(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(stalled.send("GET /files?id=" + large_id + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(stalled.head());

  std::map<int, std::string> leaked;
  for (const auto& [fd, target] : inherited_by_a_child()) {
    const auto earlier = before.find(fd);
    if (earlier == before.end() || earlier->second != target) leaked.emplace(fd, target);
  }
  std::string named;
  for (const auto& [fd, target] : leaked) named += std::to_string(fd) + " -> " + target + "\n";
  EXPECT_TRUE(leaked.empty()) << "a stranger's child inherited:\n"
                              << named << "while ours were:\n"
                              << [] {
                                   std::string all;
                                   for (const auto& [fd, target] : own_descriptors()) {
                                     all += std::to_string(fd) + " -> " + target + "\n";
                                   }
                                   return all;
                                 }();
  native.app.exit_routine();
}

}  // namespace
}  // namespace oxlet
