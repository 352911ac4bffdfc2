// start_tunnel and stop_tunnel as the page uses them: through oxlet-harness.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/json.hpp"
#include "support/busy_loops.hpp"
#include "support/harness_client.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

// {"id":…,"ok":null}; indexing a Json would insert the key, so look first.
bool answered_null(const Json& j) {
  return j.is_object() && j.contains("ok") && j.at("ok").is_null();
}

class TunnelCommands : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  fs::path data = sandbox / "xdg" / OXLET_APP_ID;
  test::HarnessClient harness{
      {{"HOME", (sandbox / "home").string()}, {"XDG_DATA_HOME", (sandbox / "xdg").string()}}};

  Json start(const std::string& id, const std::string& token, const std::string& subdomain = "demo",
             int port = 3000) {
    return harness.call("start_tunnel", Json{{"id", id},
                                             {"domain", "example.com"},
                                             {"authtoken", token},
                                             {"subdomain", subdomain},
                                             {"localPort", port}});
  }
  std::string record(const std::string& name) { return (sandbox / name).string(); }
  // The frpc configuration files in the data directory: each holds a token.
  std::vector<std::string> configs() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("tunnel-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  using Names = std::vector<std::string>;
};

TEST_F(TunnelCommands, OutputAndEndReachThePage) {
  EXPECT_EQ(start("t1", "out=start proxy success;outhex=61ff62;err=[E] bad;exit=1").dump(),
            R"({"id":1,"ok":null})");
  // Each stream keeps its order; together they arrive in some order.
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    Json e = harness.take_event("frpc-log", "t1");
    ASSERT_FALSE(e.is_null());
    lines.push_back(e["payload"]["line"]);
    EXPECT_EQ(e["payload"].begin().key(), "id");
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[E] bad",
                                             "a\xEF\xBF\xBD"
                                             "b",
                                             "start proxy success"}));
  EXPECT_EQ(harness.take_event("frpc-exit", "t1")["payload"].dump(), R"({"id":"t1","code":1})");
}

// A page that restarts a tunnel as soon as it sees its end must never meet
// "already running".
TEST_F(TunnelCommands, EndedTunnelCanStartAgainAtOnce) {
  for (int round = 0; round < 200; ++round) {
    Json r = start("again", "exit=1");
    ASSERT_TRUE(answered_null(r)) << "round " << round << ": " << r.dump();
    Json e = harness.take_event("frpc-exit", "again");
    ASSERT_EQ(e["payload"]["code"], 1) << "round " << round;
  }
}

// frpc often ends within milliseconds of its start (a refused login, an
// unreachable server). Whatever the kernel answers at the moment the watcher
// looks, on a loaded machine too, every start answers, every end reaches the
// page exactly once, and the process goes on.
TEST_F(TunnelCommands, ClientsThatEndAtOnceAreEachReportedOnce) {
  test::BusyLoops load(2);
  constexpr int kStarts = 1000;
  constexpr int kBatch = 20;
  for (int first = 0; first < kStarts; first += kBatch) {
    std::vector<std::pair<int, std::string>> sent;
    for (int i = first; i < first + kBatch; ++i) {
      const std::string id = "quick-" + std::to_string(i);
      // Ends after 0 to 5 ms, some after a line, with code 0 or 1.
      std::string token = "sleepms=" + std::to_string(i % 6) + ";exit=" + std::to_string(i % 2);
      if (i % 3 == 0) token = "out=login failed;" + token;
      sent.emplace_back(harness.send("start_tunnel", Json{{"id", id},
                                                          {"domain", "example.com"},
                                                          {"authtoken", token},
                                                          {"subdomain", "demo"},
                                                          {"localPort", 3000}}),
                        id);
    }
    for (const auto& [request, id] : sent) {
      ASSERT_TRUE(answered_null(harness.answer(request))) << id;
      ASSERT_FALSE(harness.take_event("frpc-exit", id).is_null()) << id;
    }
  }
  // Once the harness has ended, nothing more can come.
  EXPECT_EQ(harness.finish(), 0);
  std::map<std::string, int> exits;
  for (const Json& line : harness.seen()) {
    if (line.is_object() && line.value("event", "") == "frpc-exit") {
      const std::string id = line["payload"]["id"];
      ++exits[id];
      const int i = std::stoi(id.substr(std::string("quick-").size()));
      EXPECT_EQ(line["payload"]["code"], i % 2) << id;
    }
  }
  EXPECT_EQ(exits.size(), static_cast<size_t>(kStarts));
  for (const auto& [id, count] : exits) EXPECT_EQ(count, 1) << id;
}

TEST_F(TunnelCommands, RunningIdIsRefusedAndStopRestartRewritesItsFile) {
  ASSERT_TRUE(answered_null(start("t", "record=" + record("first"))));
  auto first = test::read_stub_record(record("first"));
  fs::path config = data / "tunnel-t.toml";
  // frpc gets exactly "-c" and the absolute path of its 0600 configuration.
  EXPECT_EQ(first.argv, (std::vector<std::string>{std::string(OXLET_TEST_BIN_DIR) + "/frpc", "-c",
                                                  config.string()}));
  struct stat st;
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string before = test::read_file(config);

  EXPECT_EQ(start("t", "other")["err"], "tunnel already running — stop it first");
  EXPECT_EQ(test::read_file(config), before);

  EXPECT_TRUE(answered_null(harness.call("stop_tunnel", Json{{"id", "t"}})));
  EXPECT_EQ(harness.take_event("frpc-exit", "t")["payload"].dump(), R"({"id":"t","code":null})");
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(first.pid); }));

  ASSERT_TRUE(answered_null(start("t", "record=" + record("second"))));
  auto second = test::read_stub_record(record("second"));
  EXPECT_NE(second.pid, first.pid);
  EXPECT_NE(test::read_file(config), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);

  Json unknown = harness.call("stop_tunnel", Json{{"id", "never-started"}});
  EXPECT_TRUE(answered_null(unknown)) << unknown.dump();
  Json missing = harness.call("stop_tunnel", Json::object());
  EXPECT_NE(missing.value("err", "").find("аргумент id команды stop_tunnel"), std::string::npos)
      << missing.dump();
  EXPECT_TRUE(test::process_running(second.pid));  // nothing stopped it
}

TEST_F(TunnelCommands, RefusedStartsWriteNothing) {
  EXPECT_EQ(start("t", "x", "Demo")["err"], "некорректный поддомен");
  EXPECT_EQ(start("..", "x")["err"], "некорректный идентификатор туннеля");
  EXPECT_EQ(start("a/b", "x")["err"], "некорректный идентификатор туннеля");
  EXPECT_NE(start("t", "x", "demo", 65536)["err"].get<std::string>().find("localPort"),
            std::string::npos);
  EXPECT_TRUE(answered_null(start("t", "x", "demo", 65535)));
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

TEST_F(TunnelCommands, EndOfInputKillsEveryTunnel) {
  ASSERT_TRUE(answered_null(start("a", "record=" + record("a"))));
  ASSERT_TRUE(answered_null(start("b", "record=" + record("b"))));
  pid_t a = test::read_stub_record(record("a")).pid;
  pid_t b = test::read_stub_record(record("b")).pid;
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_TRUE(
      test::wait_for([&] { return !test::process_running(a) && !test::process_running(b); }));
}

// The token stays on disk only while a process may still read it.
TEST_F(TunnelCommands, ConfigurationGoesOnceItsProcessIsReaped) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(answered_null(start("t", "record=" + record("t"))));
    EXPECT_EQ(configs(), Names{"tunnel-t.toml"});
    ASSERT_TRUE(answered_null(harness.call("stop_tunnel", Json{{"id", "t"}})));
    // Removed before the exit event is sent.
    ASSERT_FALSE(harness.take_event("frpc-exit", "t").is_null());
    EXPECT_EQ(configs(), Names{}) << "round " << round;
  }
  // A process that ends by itself.
  ASSERT_TRUE(answered_null(start("ends", "exit=3")));
  EXPECT_EQ(harness.take_event("frpc-exit", "ends")["payload"]["code"], 3);
  EXPECT_EQ(configs(), Names{});
}

// Signing out: whatever still runs with the token is stopped, tunnels and
// share proxies alike (a reloaded page may not know them), and no
// configuration file is left, not even one an earlier run left behind.
TEST_F(TunnelCommands, ClearingTheTokenStopsEverythingAndRemovesEveryConfiguration) {
  fs::create_directories(data);
  const std::string dir = std::string("xdg/") + OXLET_APP_ID + "/";
  sandbox.write(dir + "tunnel-left-behind.toml", "token");
  sandbox.write(dir + "unrelated.txt", "kept");
  sandbox.write("shared.txt", "alpha");
  ASSERT_TRUE(answered_null(start("a", "record=" + record("a"))));
  ASSERT_TRUE(answered_null(start("b", "record=" + record("b"), "other")));
  Json shared = harness.call("start_share", Json{{"paths", {(sandbox / "shared.txt").string()}},
                                                 {"subdomain", "demo"},
                                                 {"domain", "example.com"},
                                                 {"authtoken", "record=" + record("proxy")}});
  ASSERT_TRUE(shared.contains("ok")) << shared.dump();
  std::vector<pid_t> pids;
  for (const char* name : {"a", "b", "proxy"}) {
    pids.push_back(test::read_stub_record(record(name)).pid);
  }

  ASSERT_TRUE(answered_null(harness.call("clear_authtoken", Json::object())));
  EXPECT_EQ(configs(), Names{});
  EXPECT_TRUE(fs::exists(data / "unrelated.txt"));
  for (pid_t pid : pids) {
    EXPECT_TRUE(test::wait_for([&] { return !test::process_running(pid); })) << pid;
  }
  EXPECT_EQ(harness.take_event("frpc-exit", "a")["payload"].dump(), R"({"id":"a","code":null})");
  EXPECT_EQ(harness.take_event("frpc-exit", "b")["payload"].dump(), R"({"id":"b","code":null})");
  EXPECT_EQ(harness.call("list_tunnels", Json::object())["ok"].dump(), "[]");
  // The watchers found nothing left to remove; a new sign-in starts afresh.
  EXPECT_EQ(configs(), Names{});
  ASSERT_TRUE(answered_null(start("a", "x")));
  ASSERT_TRUE(answered_null(harness.call("clear_authtoken", Json::object())));
  ASSERT_FALSE(harness.take_event("frpc-exit", "a").is_null());
  EXPECT_EQ(configs(), Names{});
}

// A reloaded page learns what runs: tunnels with the subdomain and port they
// were started with, in start order; share proxies, stopped tunnels and
// tunnels whose process ended are not listed.
TEST_F(TunnelCommands, ListTunnelsShowsWhatRuns) {
  auto list = [&] { return harness.call("list_tunnels", Json{{"unused", 1}})["ok"].dump(); };
  EXPECT_EQ(list(), "[]");
  sandbox.write("shared.txt", "alpha");
  ASSERT_TRUE(answered_null(start("zz-first", "x", "demo", 3000)));
  ASSERT_TRUE(answered_null(start("aa-second", "x", "vtoroy", 65535)));
  ASSERT_TRUE(answered_null(start("ends", "exit=2", "third", 8080)));
  ASSERT_TRUE(harness
                  .call("start_share", Json{{"paths", {(sandbox / "shared.txt").string()}},
                                            {"subdomain", "demo"},
                                            {"domain", "example.com"},
                                            {"authtoken", "x"}})
                  .contains("ok"));
  ASSERT_FALSE(harness.take_event("frpc-exit", "ends").is_null());
  EXPECT_EQ(list(),
            R"([{"id":"zz-first","subdomain":"demo","local_port":3000,"connected":false},)"
            R"({"id":"aa-second","subdomain":"vtoroy","local_port":65535,"connected":false}])");
  ASSERT_TRUE(answered_null(harness.call("stop_tunnel", Json{{"id", "zz-first"}})));
  EXPECT_EQ(list(),
            R"([{"id":"aa-second","subdomain":"vtoroy","local_port":65535,"connected":false}])");
}

// A page restored after the success line went by still shows the link: the
// registry remembers the line per process, whichever stream it came on and
// whatever came after it, and a restarted id starts unmarked.
TEST_F(TunnelCommands, ListTunnelsTellsWhichReportedSuccess) {
  auto connected = [&] {
    std::map<std::string, bool> out;
    const Json answer = harness.call("list_tunnels", Json::object());
    for (const Json& t : answer.at("ok")) {
      out[t["id"]] = t["connected"];
    }
    return out;
  };
  auto take_line = [&](const std::string& id) {
    return harness.take_event("frpc-log", id)["payload"]["line"];
  };
  ASSERT_TRUE(answered_null(start("up", "out=2026/12/15 [I] [proxy] [up] start proxy success")));
  ASSERT_TRUE(answered_null(start("stderr", "err=start proxy success;err=[E] later", "vtoroy")));
  ASSERT_TRUE(answered_null(start("quiet", "out=login to server success", "third")));
  // The events come after the registry took note of each line.
  EXPECT_EQ(take_line("up"), "2026/12/15 [I] [proxy] [up] start proxy success");
  EXPECT_EQ(take_line("stderr"), "start proxy success");
  EXPECT_EQ(take_line("stderr"), "[E] later");
  EXPECT_EQ(take_line("quiet"), "login to server success");
  EXPECT_EQ(connected(),
            (std::map<std::string, bool>{{"up", true}, {"stderr", true}, {"quiet", false}}));

  ASSERT_TRUE(answered_null(harness.call("stop_tunnel", Json{{"id", "up"}})));
  ASSERT_FALSE(harness.take_event("frpc-exit", "up").is_null());
  ASSERT_TRUE(answered_null(start("up", "out=starting")));
  EXPECT_EQ(take_line("up"), "starting");
  EXPECT_EQ(connected()["up"], false);
}

// Without frpc beside the app every start says what is missing and where it
// belongs, and leaves no configuration behind.
TEST_F(TunnelCommands, MissingFrpcIsNamed) {
  const fs::path app_dir = sandbox / "app без frpc";
  fs::create_directories(app_dir);
  fs::copy_file(fs::path(OXLET_TEST_BIN_DIR) / "oxlet-harness", app_dir / "oxlet-harness");
  fs::permissions(app_dir / "oxlet-harness", fs::perms::owner_all);
  test::HarnessClient bare{
      {{"HOME", (sandbox / "home").string()}, {"XDG_DATA_HOME", (sandbox / "xdg").string()}},
      (app_dir / "oxlet-harness").string()};
  const std::string expected = "не найден frpc — положите его в " + app_dir.string();
  EXPECT_EQ(bare.call("start_tunnel", Json{{"id", "t"},
                                           {"domain", "example.com"},
                                           {"authtoken", "x"},
                                           {"subdomain", "demo"},
                                           {"localPort", 3000}})["err"],
            expected);
  sandbox.write("shared.txt", "alpha");
  EXPECT_EQ(bare.call("start_share", Json{{"paths", {(sandbox / "shared.txt").string()}},
                                          {"subdomain", "demo"},
                                          {"domain", "example.com"},
                                          {"authtoken", "x"}})["err"],
            expected);
  EXPECT_EQ(configs(), Names{});
  EXPECT_EQ(bare.call("list_shares", Json::object())["ok"]["items"].dump(), "[]");
  // Once it is there, the same id starts.
  fs::copy_file(fs::path(OXLET_TEST_BIN_DIR) / "frpc", app_dir / "frpc");
  fs::permissions(app_dir / "frpc", fs::perms::owner_all);
  EXPECT_TRUE(answered_null(bare.call("start_tunnel", Json{{"id", "t"},
                                                           {"domain", "example.com"},
                                                           {"authtoken", "x"},
                                                           {"subdomain", "demo"},
                                                           {"localPort", 3000}})));
}

TEST_F(TunnelCommands, ExitRoutineLeavesNoConfiguration) {
  ASSERT_TRUE(answered_null(start("a", "record=" + record("a"))));
  ASSERT_TRUE(answered_null(start("b", "record=" + record("b"))));
  EXPECT_EQ(configs(), (Names{"tunnel-a.toml", "tunnel-b.toml"}));
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_EQ(configs(), Names{});
}

// A killed oxlet cannot clean up; the next one does at its start.
TEST_F(TunnelCommands, NextStartRemovesWhatAKilledRunLeft) {
  ASSERT_TRUE(answered_null(start("a", "record=" + record("a"))));
  pid_t a = test::read_stub_record(record("a")).pid;
  harness.kill_hard();
  ASSERT_TRUE(test::wait_for([&] { return !test::process_running(a); }));
  EXPECT_EQ(configs(), Names{"tunnel-a.toml"});

  test::HarnessClient next{
      {{"HOME", (sandbox / "home").string()}, {"XDG_DATA_HOME", (sandbox / "xdg").string()}}};
  ASSERT_TRUE(answered_null(next.call("load_authtoken", Json::object())));
  EXPECT_EQ(configs(), Names{});
}

// What a crash between writing and renaming leaves holds the token as well.
// A second copy on the same data directory sweeps nothing while the first
// runs: what it would take for left behind may be the first one's.
TEST_F(TunnelCommands, OnlyTheCopyHoldingTheDataLockSweepsAndHalfWrittenFilesGoToo) {
  ASSERT_TRUE(answered_null(start("a", "record=" + record("a"))));
  const std::string dir = std::string("xdg/") + OXLET_APP_ID + "/";
  const Names left = {".auth.json.Qw3rTy", ".tunnel-a.toml.Ab12Cd",
                      ".tunnel-share-demo-0.toml.xYz123", "tunnel-gone.toml"};
  const Names kept = {".tunnel-a.toml.bak", "notes.txt", "tunnel-a.toml"};
  for (const auto& name : left) sandbox.write(dir + name, "token");
  sandbox.write(dir + ".tunnel-a.toml.bak", "kept");
  sandbox.write(dir + "notes.txt", "kept");
  const auto present = [&] {
    Names names;
    for (const auto& entry : fs::directory_iterator(data)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  Names everything = left;
  everything.insert(everything.end(), kept.begin(), kept.end());
  std::sort(everything.begin(), everything.end());

  test::HarnessClient second{
      {{"HOME", (sandbox / "home").string()}, {"XDG_DATA_HOME", (sandbox / "xdg").string()}}};
  ASSERT_TRUE(answered_null(second.call("load_authtoken", Json::object())));
  EXPECT_EQ(present(), everything);
  EXPECT_EQ(second.finish(), 0);

  // The first copy ends (its tunnel's file goes with it); the next sweeps.
  EXPECT_EQ(harness.finish(), 0);
  test::HarnessClient next{
      {{"HOME", (sandbox / "home").string()}, {"XDG_DATA_HOME", (sandbox / "xdg").string()}}};
  ASSERT_TRUE(answered_null(next.call("load_authtoken", Json::object())));
  EXPECT_EQ(present(), (Names{".tunnel-a.toml.bak", "notes.txt"}));
}

// Even an oxlet that dies without running its exit routine takes its frpc
// processes with it.
TEST_F(TunnelCommands, ChildrenDieWithAKilledParent) {
  ASSERT_TRUE(answered_null(start("a", "record=" + record("a"))));
  pid_t a = test::read_stub_record(record("a")).pid;
  ASSERT_TRUE(test::process_running(a));
  harness.kill_hard();
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(a); }));
}

}  // namespace
}  // namespace oxlet
