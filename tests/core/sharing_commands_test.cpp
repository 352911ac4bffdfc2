// The sharing commands as the page uses them: through oxlet-harness, with the
// stand-in frpc as share proxy and real HTTP against the loopback server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>

#include "base/json.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/native_side.hpp"
#include "core/share_state.hpp"
#include "file_server/server.hpp"
#include "support/fake_window.hpp"
#include "support/harness_client.hpp"
#include "support/http_client.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

class SharingCommands : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  fs::path data = sandbox / "xdg" / OXLET_APP_ID;
  test::HarnessClient harness{
      {{"HOME", (sandbox / "home").string()}, {"XDG_DATA_HOME", (sandbox / "xdg").string()}}};

  void SetUp() override {
    sandbox.write("share/a.txt", "alpha");
    sandbox.write("share/Папка с пробелом/b+c.txt", "bravo");
    sandbox.write("share/.hidden/secret", "secret");
    sandbox.write("outside.txt", "outside");
  }

  Json share(const std::vector<std::string>& paths, const std::string& subdomain = "demo",
             const std::string& token = "") {
    return harness.call("start_share", Json{{"paths", paths},
                                            {"subdomain", subdomain},
                                            {"domain", "example.com"},
                                            {"authtoken", token}});
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return harness.call(cmd, args);
  }
  // The local port, as the share proxy's configuration names it.
  int port_of(const std::string& proxy_id) {
    std::ifstream in(data / ("tunnel-" + proxy_id + ".toml"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("localPort = ", 0) == 0) return std::stoi(line.substr(12));
    }
    return 0;
  }
  // GET through curl: status and body.
  std::pair<int, std::string> get(int port, const std::string& target) {
    auto body = sandbox / "body";
    auto r = test::run_process({"curl", "-s", "-g", "-o", body.string(), "-w", "%{http_code}",
                                "http://127.0.0.1:" + std::to_string(port) + target});
    int status = r.out.empty() ? 0 : std::stoi(r.out);
    std::string text = fs::exists(body) ? test::read_file(body) : "";
    fs::remove(body);
    return {status, text};
  }
};

std::string ok_text(const Json& j) { return j.contains("ok") ? j["ok"].dump() : j.dump(); }

TEST_F(SharingCommands, ShareDownloadCountAndRemove) {
  const std::string file = (sandbox / "share/a.txt").string();
  const std::string folder = (sandbox / "share").string();
  Json first = share({file, folder, file});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  ASSERT_EQ(first["ok"].size(), 3u);
  Json item = first["ok"][0];
  EXPECT_EQ(item["id"].get<std::string>().size(), 22u);
  EXPECT_TRUE(std::regex_match(item["id"].get<std::string>(), std::regex("[A-Za-z0-9_-]{22}")));
  EXPECT_EQ(first["ok"][2], item);  // the same path twice: the same item
  // Keys in their order; the canonical path is never sent.
  const Json expected_item = {{"id", item["id"]}, {"kind", "file"}, {"name", "a.txt"},
                              {"size", 5},        {"downloads", 0}, {"subdomain", "demo"}};
  EXPECT_EQ(item.dump(), expected_item.dump());
  EXPECT_EQ(first["ok"][1]["kind"], "folder");
  EXPECT_TRUE(first["ok"][1]["size"].is_null());

  // Shared again later: the same id.
  Json again = share({file});
  EXPECT_EQ(again["ok"][0]["id"], item["id"]);

  int port = port_of("share-demo-0");
  ASSERT_GT(port, 0);
  EXPECT_EQ(get(port, "/files?id=" + item["id"].get<std::string>()),
            (std::pair<int, std::string>{200, "alpha"}));
  // Counted once curl, having read it all, has closed its connection.
  EXPECT_TRUE(test::wait_for(
      [&] { return call("share_counters")["ok"][item["id"].get<std::string>()] == 1; }));

  Json listed = call("list_shares")["ok"];
  EXPECT_EQ(listed["browse_enabled"], false);
  EXPECT_TRUE(listed["browse_id"].is_null());
  EXPECT_EQ(listed["subdomain"], "demo");
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["kind"], "folder");  // folders first
  EXPECT_EQ(listed["items"][1]["downloads"], 1);
  EXPECT_EQ(listed["sizes"][item["id"].get<std::string>()], "5 Б");
  // 5 + 5 bytes; the hidden folder does not count.
  EXPECT_EQ(listed["sizes"][first["ok"][1]["id"].get<std::string>()], "10 Б");

  // Removing the last item of the subdomain stops its proxy and the server.
  EXPECT_EQ(ok_text(call("remove_share", Json{{"id", item["id"]}})), "null");
  EXPECT_EQ(get(port, "/files?id=" + item["id"].get<std::string>()).first, 404);
  EXPECT_EQ(ok_text(call("remove_share", Json{{"id", first["ok"][1]["id"]}})), "null");
  EXPECT_EQ(ok_text(call("remove_share", Json{{"id", "no-such-item"}})), "null");
  EXPECT_TRUE(test::wait_for([&] { return get(port, "/files?id=x").first == 0; }));
  EXPECT_EQ(call("list_shares")["ok"].dump(),
            R"({"browse_enabled":false,"browse_id":null,"subdomain":null,"items":[],"sizes":{}})");

  // The next share on the subdomain needs a new proxy.
  Json later = share({file});
  ASSERT_TRUE(later.contains("ok")) << later.dump();
  EXPECT_TRUE(fs::exists(data / "tunnel-share-demo-1.toml"));
}

TEST_F(SharingCommands, SecondSubdomainGetsItsOwnItemAndProxy) {
  const std::string file = (sandbox / "share/a.txt").string();
  Json a = share({file}, "demo", "record=" + (sandbox / "demo-proxy").string());
  Json b = share({file}, "other", "record=" + (sandbox / "other-proxy").string());
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a.dump() << b.dump();
  EXPECT_NE(a["ok"][0]["id"], b["ok"][0]["id"]);
  EXPECT_EQ(b["ok"][0]["subdomain"], "other");
  auto demo = test::read_stub_record((sandbox / "demo-proxy").string());
  auto other = test::read_stub_record((sandbox / "other-proxy").string());
  EXPECT_EQ(demo.argv.back(), (data / "tunnel-share-demo-0.toml").string());
  EXPECT_EQ(other.argv.back(), (data / "tunnel-share-other-1.toml").string());
  // Both proxies publish the one server, under /files only.
  EXPECT_EQ(port_of("share-demo-0"), port_of("share-other-1"));
  EXPECT_NE(test::read_file(data / "tunnel-share-demo-0.toml").find("locations = [\"/files\"]"),
            std::string::npos);

  // Removing demo's item stops demo's proxy only.
  ASSERT_EQ(ok_text(call("remove_share", Json{{"id", a["ok"][0]["id"]}})), "null");
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(demo.pid); }));
  EXPECT_TRUE(test::process_running(other.pid));
  EXPECT_EQ(
      get(port_of("share-other-1"), "/files?id=" + b["ok"][0]["id"].get<std::string>()).second,
      "alpha");
}

TEST_F(SharingCommands, FailuresChangeNothing) {
  const std::string file = (sandbox / "share/a.txt").string();
  const std::string missing = (sandbox / "missing").string();
  // The system calls would stop at the NUL and share the folder "share".
  const std::string with_nul = (sandbox / "share").string() + std::string("\0/../outside.txt", 16);
  struct Case {
    std::vector<std::string> paths;
    std::string subdomain;
    std::string error;
  };
  const Case cases[] = {
      {{file, missing},
       "demo",
       "не удалось открыть «" + missing + "»: " + std::system_category().message(ENOENT)},
      {{file, with_nul},
       "demo",
       "не удалось открыть «" + with_nul + "»: " + std::system_category().message(EINVAL)},
      {{"/"}, "demo", "имя «/» нельзя передать приложению — переименуйте его"},
      {{}, "demo", "нечего расшаривать — перетащите файл или папку"},
      {{file}, "Demo", "некорректный поддомен"},
  };
  for (const Case& c : cases) {
    Json r = share(c.paths, c.subdomain);
    EXPECT_EQ(r.value("err", ""), c.error) << r.dump();
  }
  EXPECT_EQ(call("list_shares")["ok"]["items"].size(), 0u);
  EXPECT_FALSE(fs::exists(data));  // no proxy was ever configured

  // The first good share still gets the first proxy id.
  ASSERT_TRUE(share({file}).contains("ok"));
  EXPECT_TRUE(fs::exists(data / "tunnel-share-demo-0.toml"));
}

// A proxy that exits at once fails the call when its end is seen in time,
// and otherwise reports through share-status; either way nothing is left.
TEST_F(SharingCommands, ProxyThatExitsAtOnce) {
  const std::string file = (sandbox / "share/a.txt").string();
  Json r = share({file}, "demo", "exit=1");
  if (r.contains("err")) {
    EXPECT_EQ(r["err"], "туннель остановился во время запуска — попробуйте ещё раз");
    EXPECT_EQ(call("list_shares")["ok"]["items"].size(), 0u);
  } else {
    Json status = harness.take_event("share-status");
    EXPECT_EQ(status["payload"].dump(),
              R"({"subdomain":"demo","ok":false,"message":"процесс завершился с кодом 1"})");
    EXPECT_EQ(call("list_shares")["ok"]["items"].size(), 1u);
  }
}

TEST_F(SharingCommands, BrowseIdRules) {
  EXPECT_EQ(ok_text(call("set_file_browser", Json{{"enabled", true}})), "null");
  EXPECT_TRUE(call("list_shares")["ok"]["browse_id"].is_null());  // no items, no link
  Json shared = share({(sandbox / "share/a.txt").string()});
  ASSERT_TRUE(shared.contains("ok"));
  Json id1 = call("list_shares")["ok"]["browse_id"];
  ASSERT_TRUE(id1.is_string());
  EXPECT_EQ(id1.get<std::string>().size(), 22u);
  EXPECT_EQ(call("list_shares")["ok"]["browse_id"], id1);
  call("set_file_browser", Json{{"enabled", false}});
  EXPECT_TRUE(call("list_shares")["ok"]["browse_id"].is_null());
  call("set_file_browser", Json{{"enabled", true}});
  Json id2 = call("list_shares")["ok"]["browse_id"];
  EXPECT_TRUE(id2.is_string());
  EXPECT_NE(id2, id1);
}

// Shares and removals sent without waiting for each other run one at a time.
TEST_F(SharingCommands, OverlappingCallsStayConsistent) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(sandbox.write("many/f" + std::to_string(i), "x").string());
  }
  std::vector<int> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(harness.send("start_share", Json{{"paths", {files[i]}},
                                                   {"subdomain", i % 2 ? "odd" : "even"},
                                                   {"domain", "example.com"},
                                                   {"authtoken", ""}}));
  }
  std::vector<std::string> item_ids;
  for (int id : ids) {
    Json r = harness.answer(id);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    item_ids.push_back(r["ok"][0]["id"]);
  }
  // Remove all of "even" and half of "odd", all at once.
  std::vector<int> removals;
  for (int i = 0; i < 12; ++i) {
    if (i % 2 == 0 || i % 4 == 1) {
      removals.push_back(harness.send("remove_share", Json{{"id", item_ids[i]}}));
    }
  }
  for (int id : removals) ASSERT_TRUE(harness.answer(id).contains("ok"));
  Json listed = call("list_shares")["ok"];
  ASSERT_EQ(listed["items"].size(), 3u);
  for (const auto& item : listed["items"]) EXPECT_EQ(item["subdomain"], "odd");
  // The odd proxy still serves; the even one is gone.
  int port = port_of("share-odd-1") ? port_of("share-odd-1") : port_of("share-odd-0");
  EXPECT_EQ(get(port, "/files?id=" + listed["items"][0]["id"].get<std::string>()).first, 200);
}

TEST_F(SharingCommands, LinkToAFolderIsSharedAsItsTarget) {
  fs::create_directory_symlink(sandbox / "share", sandbox / "link");
  Json r = share({(sandbox / "link").string()});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"][0]["kind"], "folder");
  EXPECT_EQ(r["ok"][0]["name"], "share");
}

// The same hostile targets the router is tested with, here over the wire
// (curl --path-as-is sends them unchanged): nothing outside the shared folder
// or inside a hidden entry ever comes back.
TEST_F(SharingCommands, HostileRequestsOverTheWireGetNothing) {
  sandbox.write("share-other/x.txt", "sibling");
  fs::create_symlink(sandbox / "outside.txt", sandbox / "share/link_out");
  fs::create_directory_symlink(sandbox / "share-other", sandbox / "share/link_sibling");
  fs::create_symlink(sandbox / "share/.hidden/secret", sandbox / "share/link_hidden");
  fs::create_directory_symlink(sandbox / "share/loop", sandbox / "share/loop");
  ASSERT_EQ(::mkfifo((sandbox / "share/fifo").c_str(), 0600), 0);
  Json r = share({(sandbox / "share").string()});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  const std::string id = r["ok"][0]["id"];
  const int port = port_of("share-demo-0");
  ASSERT_GT(port, 0);
  // The visible file is served, so the refusals below are not a broken server.
  ASSERT_EQ(get(port, "/files?id=" + id + "&path=a.txt").second, "alpha");

  const std::string q = "/files?id=" + id;
  const std::pair<std::string, int> cases[] = {
      {q + "&path=..", 404},
      {q + "&path=../outside.txt", 404},
      {q + "&path=%2E%2E%2Foutside.txt", 404},
      {q + "&path=%252E%252E%252Foutside.txt", 404},
      {q + "&path=..%5Coutside.txt", 404},
      {q + "&path=/etc/passwd", 404},
      {q + "&path=link_out", 404},
      {q + "&path=link_sibling/x.txt", 404},
      {q + "&path=link_hidden", 404},
      {q + "&path=.hidden/secret", 404},
      {q + "&path=.hidden&zip=1", 404},
      {q + "&path=a.txt%00", 404},
      {q + "&path=con", 404},
      {q + "&path=loop/x", 404},
      {q + "&path=fifo", 404},
      {q + "&path=a.txt&path=../outside.txt", 400},
      {"/files/../outside.txt?id=" + id, 404},
      {"/../outside.txt", 404},
  };
  for (const auto& [target, status] : cases) {
    auto body = sandbox / "body";
    auto out = test::run_process({"curl", "-s", "-g", "--path-as-is", "--max-time", "10", "-o",
                                  body.string(), "-w", "%{http_code}",
                                  "http://127.0.0.1:" + std::to_string(port) + target});
    EXPECT_EQ(out.out, std::to_string(status)) << target;
    const std::string text = fs::exists(body) ? test::read_file(body) : "";
    fs::remove(body);
    for (const char* leaked : {"outside", "secret", "sibling"}) {
      EXPECT_EQ(text.find(leaked), std::string::npos) << target << " leaked " << leaked;
    }
  }
}

// Shares `folder` on the subdomain "demo" directly in the registry; its id.
std::string share_folder(App& app, const fs::path& folder) {
  ShareState::NewItem item{.is_folder = true,
                           .size = std::nullopt,
                           .path = fs::canonical(folder),
                           .name = folder.filename().string()};
  return app.shares().insert_items({item}, "demo")->result_ids.at(0);
}

// A folder that is slow to walk (a stalled network mount) holds up only its
// own listing: the window's thread answers other commands, and share
// operations find the registry free.
TEST(ListSharesCommand, ASlowWalkHoldsUpNeitherTheThreadNorTheRegistry) {
  test::Sandbox sandbox;
  sandbox.write("folder/x", "abc");
  Runtime runtime(2);
  test::FakeWindow window;
  App app(window, runtime);
  Dispatcher dispatcher(app, command_table());
  const std::string id = share_folder(app, sandbox / "folder");

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> walking = false;
  app.shares().set_walk_hook([&] {
    walking = true;
    released.wait();
  });
  std::promise<CommandResult> listed;
  auto listed_future = listed.get_future();
  dispatcher.call("list_shares", Json::object(),
                  [&](CommandResult r) { listed.set_value(std::move(r)); });
  ASSERT_TRUE(test::wait_for([&] { return walking.load(); }));

  std::optional<CommandResult> counters;
  dispatcher.call("share_counters", Json::object(), [&](CommandResult r) { counters = r; });
  ASSERT_TRUE(counters.has_value());
  EXPECT_EQ(counters->value().dump(), "{\"" + id + "\":0}");
  std::promise<CommandResult> removed;
  dispatcher.call("remove_share", Json{{"id", id}},
                  [&](CommandResult r) { removed.set_value(std::move(r)); });
  auto removed_future = removed.get_future();
  ASSERT_EQ(removed_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(removed_future.get().value().is_null());
  EXPECT_EQ(listed_future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The listing answers from the items it was taken with.
  release.set_value();
  ASSERT_EQ(listed_future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const CommandResult result = listed_future.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["items"].size(), 1u);
  EXPECT_EQ((*result)["sizes"][id], "3 Б");
  dispatcher.wait_idle();
}

// Archive writers whose clients never read each hold a blocking thread; with
// the blocking pool full of them (and more queued), the window's list_shares
// and a small download still answer at once. The pool is bounded at 16 here
// instead of 512: what matters is that it is full, not how many it holds.
TEST(ListSharesCommand, AnswersWhileStalledArchiveWritersFillTheBlockingPool) {
  using namespace std::chrono_literals;
  test::Sandbox sandbox;
  sandbox.write("folder/small.txt", "small");
  sandbox.write("folder/large.bin", std::string(32 * 1024 * 1024, 'z'));
  constexpr std::size_t kPoolBound = 16;
  Runtime runtime(2, kPoolBound);
  test::FakeWindow window;
  App app(window, runtime);
  Dispatcher dispatcher(app, command_table());
  const std::string id = share_folder(app, sandbox / "folder");

  auto listener = open_loopback_listener(runtime.io());
  ASSERT_TRUE(listener) << listener.error().message();
  auto server = FileServer::start(runtime, std::move(*listener), app.shares().handles());
  const std::uint16_t port = server->port();
  const auto request = [&](const std::string& query) {
    return "GET /files?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  };

  std::vector<std::unique_ptr<test::HttpClient>> stalled;
  for (std::size_t i = 0; i < kPoolBound + 8; ++i) {
    stalled.push_back(std::make_unique<test::HttpClient>(port));
    ASSERT_TRUE(stalled.back()->send(request("id=" + id + "&zip=1")));
  }
  ASSERT_TRUE(test::wait_for([&] {
    return runtime.blocking().thread_count() == kPoolBound && runtime.blocking().idle_count() == 0;
  }));
  std::this_thread::sleep_for(200ms);  // the writers have filled their sockets and wait

  const auto started = std::chrono::steady_clock::now();
  std::promise<CommandResult> listed;
  dispatcher.call("list_shares", Json::object(),
                  [&](CommandResult r) { listed.set_value(std::move(r)); });
  auto listed_future = listed.get_future();
  ASSERT_EQ(listed_future.wait_for(1s), std::future_status::ready);
  const CommandResult result = listed_future.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["sizes"][id], "32 МБ");

  test::HttpClient small(port, 1s);
  ASSERT_TRUE(small.send(request("id=" + id + "&path=small.txt")));
  auto reply = small.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "small");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  server->cancel();
  EXPECT_TRUE(test::wait_for([&] { return server->finished(); }));
  dispatcher.wait_idle();
  app.exit_routine();
}

// The exit routine while a list_shares walk runs: the walk ends before the
// app and the runtime go, so nothing runs on freed state (the sanitizer
// build would abort on it).
TEST(ListSharesCommand, ExitDuringAWalkLeavesNoJobOnAFreedApp) {
  using namespace std::chrono_literals;
  test::Sandbox sandbox;
  sandbox.write("folder/x", "abc");
  test::FakeWindow window;
  auto native = std::make_unique<NativeSide>(window);
  share_folder(native->app, sandbox / "folder");
  std::atomic<bool> walking = false;
  native->app.shares().set_walk_hook([&] {
    walking = true;
    std::this_thread::sleep_for(500ms);  // a folder slow to read
  });
  std::atomic<int> answers = 0;
  native->dispatcher.call("list_shares", Json::object(), [&](const CommandResult&) { ++answers; });
  ASSERT_TRUE(test::wait_for([&] { return walking.load(); }));

  native->app.exit_routine();
  EXPECT_EQ(native->runtime.commands().idle_count(), native->runtime.commands().thread_count());
  native.reset();
  EXPECT_LE(answers.load(), 1);
}

TEST_F(SharingCommands, EndOfInputStopsServerAndProxies) {
  Json r =
      share({(sandbox / "share/a.txt").string()}, "demo", "record=" + (sandbox / "proxy").string());
  ASSERT_TRUE(r.contains("ok"));
  int port = port_of("share-demo-0");
  pid_t proxy = test::read_stub_record((sandbox / "proxy").string()).pid;
  EXPECT_EQ(harness.finish(), 0);
  EXPECT_TRUE(test::wait_for([&] { return !test::process_running(proxy); }));
  EXPECT_EQ(get(port, "/files?id=x").first, 0);                 // nothing listens any more
  EXPECT_FALSE(fs::exists(data / "tunnel-share-demo-0.toml"));  // nor holds the token
}

}  // namespace
}  // namespace oxlet
