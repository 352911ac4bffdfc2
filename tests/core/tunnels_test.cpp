/*
 * Checks the rules for subdomains and tunnel ids, then launches child processes through spawn_frpc
 * and watches what becomes of them. A test scripts its child through the authtoken field: the
 * lines to print, the exit code, or a path for its record. The child's output and end pass through
 * the start's policy and come back as events in the FakeWindow. Those events arrive after the
 * start has returned, so tests poll with wait_for before they look. Rounds and teardown also wait
 * until this process has no children, because later checks count them.
 */
#include "core/tunnels.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "core/app.hpp"
#include "core/sharing.hpp"
#include "support/fake_window.hpp"
#include "support/processes.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace asio = boost::asio;
using test::FakeWindow;

TEST(TunnelRules, Subdomains) {
  // The length limit is met exactly here: 63 characters pass, and the list below refuses 64.
  for (const std::string& ok :
       std::vector<std::string>{"a", "0", "a-b", "demo-2", std::string(63, 'x')}) {
    EXPECT_TRUE(is_valid_subdomain(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "-a", "a-", "Demo", "a_b", "a.b",
                                                         "a b", "ä", std::string(64, 'x')}) {
    EXPECT_FALSE(is_valid_subdomain(bad)) << bad;
  }
}

TEST(TunnelRules, TunnelIds) {
  for (const std::string& ok :
       std::vector<std::string>{"6f1c2d3e-0000-4000-8000-000000000000", "share-demo-0", "a", "...",
                                "ид", std::string(128, 'x')}) {
    EXPECT_TRUE(is_valid_tunnel_id(ok)) << ok;
  }
  // The explicit length 3 keeps the NUL inside the string. Without it the constructor would stop
  // at the NUL and yield "a", which is a valid id. "." and ".." are refused while "..." above is
  // accepted, so dots are not banned as such.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a\nb", std::string("a\0b", 3),
                                "\x1f", std::string(129, 'x')}) {
    EXPECT_FALSE(is_valid_tunnel_id(bad)) << bad;
  }
}

// Member order matters: the environment variable takes its value from the sandbox, and the app is
// built on the window and the runtime, so it is destroyed before both.
class Tunnels : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  test::ScopedEnv xdg{"XDG_DATA_HOME", sandbox.path().c_str()};
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2);
  FakeWindow window;
  std::unique_ptr<App> app = std::make_unique<App>(window, *runtime);

  // The runtime is stopped last, after the children are gone. Some tests have already called
  // exit_routine themselves, so it has to tolerate a second call.
  void TearDown() override {
    app->exit_routine();
    EXPECT_TRUE(test::wait_for([] { return test::children_of(::getpid()).empty(); }));
    runtime->stop();
  }

  // Runs the start on the runtime and blocks the test thread for its result. The coroutine uses
  // done and s by reference, so this function must not return before the result is set.
  std::expected<void, std::string> start(FrpcStart s) {
    std::promise<std::expected<void, std::string>> done;
    asio::co_spawn(
        runtime->io(),
        [&]() -> asio::awaitable<void> { done.set_value(co_await spawn_frpc(*app, std::move(s))); },
        abort_on_exception{});
    return done.get_future().get();
  }

  // The policy is bound to both the subdomain and the id, which is how a proxy that has been
  // replaced or dropped can be told from the current one.
  FrpcStart share_proxy(const std::string& id, const std::string& subdomain,
                        const std::string& token) {
    FrpcStart s;
    s.id = id;
    s.domain = "example.com";
    s.authtoken = token;
    s.subdomain = subdomain;
    s.local_port = 40000;
    s.share_proxy = true;
    s.policy = share_proxy_policy(*app, subdomain, id);
    return s;
  }

  // A tunnel whose events go to the window of `owner` (the fixture's app
  // when not given).
  FrpcStart tunnel(const std::string& id, const std::string& token, App* owner = nullptr) {
    FrpcStart s;
    s.id = id;
    s.domain = "example.com";
    s.authtoken = token;
    s.subdomain = "demo";
    s.local_port = 3000;
    s.policy = tunnel_policy(owner ? *owner : *app, id);
    return s;
  }

  std::vector<FakeWindow::Event> events_named(const std::string& name) {
    std::vector<FakeWindow::Event> out;
    for (auto& e : window.events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
};

// Of the five scripted lines, "connecting" and "plain" cause no event; the success line and the
// two error lines give one each. The exit adds the fourth.
TEST_F(Tunnels, ShareProxyReportsOnlyWhileCurrent) {
  auto proxy = app->shares().share_proxy_for("demo");
  EXPECT_EQ(proxy.id, "share-demo-0");
  EXPECT_TRUE(proxy.is_new);
  EXPECT_FALSE(app->shares().share_proxy_for("demo").is_new);
  ASSERT_TRUE(start(share_proxy(proxy.id, "demo",
                                "out=connecting;out=start proxy success;out=x ERROR y;"
                                "out=login to server error: no;out=plain;exit=7")));
  ASSERT_TRUE(test::wait_for([&] { return events_named("share-status").size() == 4; }));
  std::vector<std::string> got;
  for (auto& e : events_named("share-status")) got.push_back(e.payload.dump());
  EXPECT_EQ(got[0], R"({"subdomain":"demo","ok":true,"message":""})");
  EXPECT_EQ(got[1], R"({"subdomain":"demo","ok":false,"message":"x ERROR y"})");
  EXPECT_EQ(got[2], R"({"subdomain":"demo","ok":false,"message":"login to server error: no"})");
  EXPECT_EQ(got[3], R"({"subdomain":"demo","ok":false,"message":"процесс завершился с кодом 7"})");
  // Nothing waits here, so the proxy has to be dropped no later than its exit is reported.
  EXPECT_FALSE(app->shares().is_current_proxy("demo", proxy.id));  // its end dropped it
  EXPECT_TRUE(events_named("frpc-log").empty());
  EXPECT_TRUE(events_named("frpc-exit").empty());

  // A proxy that is no longer its subdomain's reports nothing, output or end.
  auto other = app->shares().share_proxy_for("other");
  // The repeated request for "demo" used up no number: it returned the existing proxy, so the next
  // new one gets 1.
  EXPECT_EQ(other.id, "share-other-1");  // one counter for all subdomains
  // Dropping the proxy before its start makes the id stale from the first line of output.
  ASSERT_TRUE(app->shares().drop_proxy_if_current("other", other.id));
  ASSERT_TRUE(start(share_proxy(other.id, "other", "out=start proxy success;err=[E] x;exit=2")));
  // No event will announce this end, so the test waits for the registry to forget the id.
  ASSERT_TRUE(test::wait_for([&] { return !app->tunnels().contains(other.id); }));
  EXPECT_EQ(events_named("share-status").size(), 4u);

  // Killed: the end has no exit code.
  auto third = app->shares().share_proxy_for("third");
  ASSERT_TRUE(start(share_proxy(third.id, "third", "")));
  ASSERT_TRUE(app->tunnels().stop(third.id));
  ASSERT_TRUE(test::wait_for([&] { return events_named("share-status").size() == 5; }));
  EXPECT_EQ(events_named("share-status")[4].payload.dump(),
            R"({"subdomain":"third","ok":false,"message":"процесс завершился с кодом -1"})");
}

TEST_F(Tunnels, OverlappingStartsOfOneIdRunOneProcess) {
  for (int round = 0; round < 30; ++round) {
    std::promise<std::expected<void, std::string>> a, b;
    for (auto* p : {&a, &b}) {
      asio::co_spawn(
          runtime->io(),
          [&, p]() -> asio::awaitable<void> {
            // The pointer is captured by value because the loop variable changes, and then goes
            // away, while the coroutines may still be running.
            p->set_value(co_await spawn_frpc(*app, tunnel("same", "")));
          },
          abort_on_exception{});
    }
    auto ra = a.get_future().get();
    auto rb = b.get_future().get();
    // Exactly one start may succeed, whichever it is; the next line takes the error from the
    // loser.
    ASSERT_NE(ra.has_value(), rb.has_value()) << "round " << round;
    EXPECT_EQ(ra ? rb.error() : ra.error(), "tunnel already running — stop it first");
    EXPECT_EQ(app->tunnels().pids().size(), 1u);
    EXPECT_TRUE(test::wait_for([&] { return test::children_of(::getpid()).size() == 1; }));
    ASSERT_TRUE(app->tunnels().stop("same"));
    // The next round expects exactly one child, so this one must be gone first.
    ASSERT_TRUE(test::wait_for([&] { return test::children_of(::getpid()).empty(); }));
  }
}

TEST_F(Tunnels, ExitRoutineKillsTunnelsAndShareProxies) {
  auto rec = [&](const char* name) { return (sandbox / name).string(); };
  ASSERT_TRUE(start(tunnel("t1", "record=" + rec("t1"))));
  ASSERT_TRUE(start(tunnel("t2", "record=" + rec("t2"))));
  auto proxy = app->shares().share_proxy_for("demo");
  ASSERT_TRUE(start(share_proxy(proxy.id, "demo", "record=" + rec("p"))));
  std::vector<pid_t> pids;
  // The pids come from the records the children write, so the checks below don't depend on the
  // registry that is being tested.
  for (const char* n : {"t1", "t2", "p"}) pids.push_back(test::read_stub_record(rec(n)).pid);
  for (pid_t pid : pids) ASSERT_TRUE(test::process_running(pid));

  app->exit_routine();
  for (pid_t pid : pids) {
    EXPECT_TRUE(test::wait_for([&] { return !test::process_exists(pid); })) << pid;
  }
  EXPECT_TRUE(app->tunnels().pids().empty());
  EXPECT_EQ(start(tunnel("late", "")).error(), "приложение закрывается");
}

// Starts racing the exit routine end either registered and killed by it, or
// refused; no process is left either way.
TEST_F(Tunnels, StartsRacingExitLeaveNothingRunning) {
  // Spread the exit over the time a start takes, measured here.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(start(tunnel("probe", "")));
  auto start_time = std::chrono::steady_clock::now() - t0;
  app->exit_routine();
  ASSERT_TRUE(test::wait_for([] { return test::children_of(::getpid()).empty(); }));

  int refused = 0, registered = 0;
  // Every round builds its own runtime, window and app, because an app refuses starts once its
  // exit routine has run.
  for (int round = 0; round < 300; ++round) {
    auto rt = std::make_unique<Runtime>(2);
    FakeWindow w;
    auto a = std::make_unique<App>(w, *rt);
    std::promise<std::expected<void, std::string>> done;
    asio::co_spawn(
        rt->io(),
        [&]() -> asio::awaitable<void> {
          // The round's own app is passed as owner; otherwise the policy would be tied to the
          // fixture's app, which has already exited.
          done.set_value(co_await spawn_frpc(*a, tunnel("race", "", a.get())));
        },
        abort_on_exception{});
    // The delay runs from zero to 29/15 of the measured start time, and round 15 waits just that
    // time. Each of the 30 steps is tried ten times.
    std::this_thread::sleep_for(start_time * (round % 30) / 15);
    a->exit_routine();
    auto r = done.get_future().get();
    if (r) {
      ++registered;
    } else {
      ASSERT_EQ(r.error(), "приложение закрывается") << "round " << round;
      ++refused;
    }
    ASSERT_TRUE(test::wait_for([] { return test::children_of(::getpid()).empty(); }))
        << "round " << round;
    rt->stop();
  }
  // Both outcomes happened, so the race was really run.
  EXPECT_GT(refused, 0);
  EXPECT_GT(registered, 0);
}

}  // namespace
}  // namespace oxlet
