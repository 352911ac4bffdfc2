#include "bridge/bridge_session.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "bridge/bridge_message.hpp"
#include "bridge/shell_script.hpp"

namespace oxlet {
namespace {

constexpr std::string_view kPage = "oxlet://localhost/";

// A window backend without a window: posted jobs wait until the test runs
// them, as a main loop would, and what reaches the page (scripts evaluated,
// answers given) is written to one log, in order.
class FakeHost : public BridgeHost {
 public:
  void post_to_main(std::move_only_function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    ++posts_;
  }
  void eval(const std::string& script) override {
    EXPECT_EQ(std::this_thread::get_id(), main_);
    page.push_back(script);
  }
  std::expected<void, std::string> open_url(const std::string& url) override {
    EXPECT_EQ(std::this_thread::get_id(), main_);
    opened.push_back(url);
    return open_result;
  }

  // One turn of the main loop: the jobs posted so far, in order.
  void run_posted() {
    std::deque<std::move_only_function<void()>> jobs;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }
  int posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }

  // An answer that goes to the page log, checked to arrive on the main thread.
  BridgeSession::Reply answer() {
    return [this](BridgeResult result) {
      EXPECT_EQ(std::this_thread::get_id(), main_);
      page.push_back(result ? "answer " + result->dump() : "error " + result.error());
    };
  }

  std::vector<std::string> page;
  std::vector<std::string> opened;
  std::expected<void, std::string> open_result;

 private:
  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  int posts_ = 0;
};

std::string invoke(const BridgeSession& session, std::string_view cmd, const Json& args) {
  return Json{{"token", session.token()}, {"cmd", cmd}, {"args", args}}.dump();
}

// A session whose dispatcher records the calls and keeps their replies.
struct Fixture {
  FakeHost host;
  BridgeSession session{host};
  std::vector<std::string> calls;
  std::vector<BridgeSession::Reply> replies;
  Fixture() {
    session.set_call([this](std::string_view cmd, const Json& args, BridgeSession::Reply reply) {
      calls.push_back(std::string(cmd) + " " + args.dump());
      replies.push_back(std::move(reply));
    });
  }
};

TEST(BridgeSession, RefusesWhatDoesNotComeFromTheAppPage) {
  Fixture f;
  FakeHost other_host;
  BridgeSession other(other_host);
  const std::string call = invoke(f.session, "list_shares", Json::object());
  struct Case {
    std::string_view uri;
    std::optional<std::string> message;
    std::string error;
  };
  const Case cases[] = {
      {"", call, std::string(kCallRefused)},
      {"https://evil.example/", call, std::string(kCallRefused)},
      {"oxlet://localhost.evil.example/", call, std::string(kCallRefused)},
      {kPage, std::nullopt, std::string(kCallRefused)},
      {kPage, invoke(other, "list_shares", Json::object()), std::string(kCallRefused)},
      {kPage, R"({"cmd":"list_shares"})", std::string(kCallRefused)},
      {kPage, "not json", "malformed bridge message"},
      {kPage, Json{{"token", f.session.token()}, {"openUrl", "file:///etc/passwd"}}.dump(),
       std::string(kUrlRefused)},
  };
  for (const Case& c : cases) {
    f.host.page.clear();
    f.session.receive(c.uri, c.message, f.host.answer());
    // Answered before receive returns, with nothing passed on.
    EXPECT_EQ(f.host.page, std::vector<std::string>{"error " + c.error})
        << c.uri << " " << c.message.value_or("(not text)");
  }
  EXPECT_TRUE(f.calls.empty());
  EXPECT_TRUE(f.host.opened.empty());
  EXPECT_EQ(f.host.posts(), 0);
}

TEST(BridgeSession, RoutesCommandsToTheDispatcherAndLinksToTheOpener) {
  Fixture f;
  // A synchronous command: its answer is given before receive returns.
  f.session.set_call([&](std::string_view cmd, const Json& args, BridgeSession::Reply reply) {
    f.calls.push_back(std::string(cmd) + " " + args.dump());
    if (cmd == "fails") {
      reply(std::unexpected("не получилось"));
    } else {
      reply(Json{{"ok", true}});
    }
  });
  f.session.receive("oxlet://localhost/index.html",
                    invoke(f.session, "stop_tunnel", Json{{"id", "x"}}), f.host.answer());
  f.session.receive(kPage, invoke(f.session, "fails", Json::array()), f.host.answer());
  EXPECT_EQ(f.calls, (std::vector<std::string>{R"(stop_tunnel {"id":"x"})", "fails []"}));

  const std::string link =
      Json{{"token", f.session.token()}, {"openUrl", "https://my.oxlet.dev/"}}.dump();
  f.session.receive(kPage, link, f.host.answer());
  f.host.open_result = std::unexpected("no browser");
  f.session.receive(kPage, link, f.host.answer());
  EXPECT_EQ(f.host.opened,
            (std::vector<std::string>{"https://my.oxlet.dev/", "https://my.oxlet.dev/"}));

  EXPECT_EQ(f.host.page, (std::vector<std::string>{R"(answer {"ok":true})", "error не получилось",
                                                   "answer null", "error no browser"}));
  EXPECT_EQ(f.host.posts(), 0);
}

// A command answered on another thread is answered from the main loop, in
// the order the answers came.
TEST(BridgeSession, AnswersFromOtherThreadsWaitForTheMainLoop) {
  Fixture f;
  f.session.receive(kPage, invoke(f.session, "a", Json::object()), f.host.answer());
  f.session.receive(kPage, invoke(f.session, "b", Json::object()), f.host.answer());
  ASSERT_EQ(f.replies.size(), 2u);
  std::thread([&] {
    f.replies[1](Json("b"));
    f.replies[0](std::unexpected("a failed"));
  }).join();
  EXPECT_TRUE(f.host.page.empty());
  f.host.run_posted();
  EXPECT_EQ(f.host.page, (std::vector<std::string>{R"(answer "b")", "error a failed"}));
}

// Events reach the page in emission order, never inside emit, one main-loop
// job per burst; what a command emitted before it answered from another
// thread reaches the page before its answer.
TEST(BridgeSession, EventsKeepTheirOrderAndComeBeforeLaterAnswers) {
  Fixture f;
  f.session.receive(kPage, invoke(f.session, "start", Json::object()), f.host.answer());
  ASSERT_EQ(f.replies.size(), 1u);
  std::thread([&] {
    for (int i = 0; i < 3; ++i) f.session.emit("frpc-log", Json{{"line", i}});
    f.replies[0](Json(nullptr));
  }).join();
  EXPECT_TRUE(f.host.page.empty());
  EXPECT_EQ(f.host.posts(), 2);  // one flush, one answer
  f.host.run_posted();
  EXPECT_EQ(f.host.page,
            (std::vector<std::string>{event_script("frpc-log", Json{{"line", 0}}),
                                      event_script("frpc-log", Json{{"line", 1}}),
                                      event_script("frpc-log", Json{{"line", 2}}), "answer null"}));

  // Many threads at once: each one's events stay in its own order.
  f.host.page.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) f.session.emit("e", Json{t, i});
    });
  }
  for (auto& thread : threads) thread.join();
  f.host.run_posted();
  ASSERT_EQ(f.host.page.size(), 800u);
  std::vector<int> next(4, 0);
  for (int t = 0; t < 4; ++t) {
    for (const std::string& script : f.host.page) {
      if (next[t] < 200 && script == event_script("e", Json{t, next[t]})) ++next[t];
    }
  }
  EXPECT_EQ(next, (std::vector<int>{200, 200, 200, 200}));

  // A synchronous command is answered at once; what it emitted follows from
  // the main loop.
  f.host.page.clear();
  f.session.set_call([&](std::string_view, const Json&, BridgeSession::Reply reply) {
    f.session.emit("drag-leave", nullptr);
    reply(Json(1));
  });
  f.session.receive(kPage, invoke(f.session, "sync", Json::object()), f.host.answer());
  EXPECT_EQ(f.host.page, std::vector<std::string>{"answer 1"});
  f.host.run_posted();
  EXPECT_EQ(f.host.page,
            (std::vector<std::string>{"answer 1", event_script("drag-leave", nullptr)}));
}

TEST(BridgeSession, AfterCloseOrDestructionEventsAreDropped) {
  {
    Fixture f;
    f.session.emit("queued", nullptr);
    f.session.close();
    EXPECT_TRUE(f.session.closed());
    f.session.emit("late", nullptr);
    f.host.run_posted();
    EXPECT_TRUE(f.host.page.empty());
    EXPECT_EQ(f.host.posts(), 1);  // the queued flush only
  }
  // A flush still queued when the session goes evaluates nothing.
  FakeHost host;
  auto session = std::make_unique<BridgeSession>(host);
  session->emit("queued", nullptr);
  session.reset();
  host.run_posted();
  EXPECT_TRUE(host.page.empty());
}

}  // namespace
}  // namespace oxlet
