/*
 * Drives the dispatcher with a small table of test commands, covering a plain function that
 * answers during the call, a coroutine that runs as a task, and an in-order handler whose calls
 * run one after another. Calls go in by name with JSON arguments, and the result comes back
 * through a callback. Task and in-order callbacks run on other threads, so they lock what they
 * record, and tests that collect several answers read them after wait_idle. Two globals show what
 * the handlers did; they outlive a single test, so a test that needs a clean start resets them
 * first.
 */
#include "core/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.hpp"
#include "support/fake_window.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace asio = boost::asio;

constexpr ArgSpec kEchoArgs[] = {{"text", ArgType::Text}};
constexpr ArgSpec kSleepArgs[] = {{"ms", ArgType::Integer, 0, 10000}};

// Holds the thread echo last ran on. A default-constructed id belongs to no thread, so it can
// stand for "echo has not run".
std::thread::id g_sync_thread;

CommandResult echo(App&, const Args& a) {
  g_sync_thread = std::this_thread::get_id();
  return Json(a.text("text"));
}

CommandResult fails(App&, const Args&) { return std::unexpected("не вышло"); }

// Takes its arguments by value because the coroutine suspends: the copy lives in the coroutine
// frame, while a reference could outlast the caller's object.
asio::awaitable<CommandResult> sleep_then_answer(App&, Args a) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::milliseconds(a.integer("ms")));
  // Suspends the coroutine without blocking its thread, so other tasks can run in the meantime.
  co_await t.async_wait(asio::use_awaitable);
  co_return Json{{"slept", a.integer("ms")}, {"thread_differs", true}};
}

constexpr ArgSpec kAppendArgs[] = {{"ms", ArgType::Integer, 0, 10000}, {"text", ArgType::Text}};

// Guards g_appended while handlers run. The test that reads the vector touches it without the lock
// before its first call and after wait_idle.
std::mutex g_appended_mutex;
std::vector<std::string> g_appended;

// Blocks its thread for `ms`, then appends `text`.
CommandResult wait_then_append(App&, const Args& a) {
  // The wait comes before the lock, so overlapping calls would not hold each other up here and a
  // short one could overtake a long one. The order in g_appended therefore depends on the
  // dispatcher alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(a.integer("ms")));
  std::lock_guard lock(g_appended_mutex);
  g_appended.push_back(a.text("text"));
  return Json(a.text("text"));
}

// wait_then_append has the same signature as echo, so the InOrderHandler wrapper is what tells the
// dispatcher to run it in order instead of on the calling thread.
const Command kTable[] = {
    {"echo", kEchoArgs, &echo},
    {"fails", {}, &fails},
    {"sleep", kSleepArgs, &sleep_then_answer},
    {"append", kAppendArgs, InOrderHandler{&wait_then_append}},
};

// The order of the members matters: they are destroyed from last to first, so the dispatcher goes
// before the app it refers to, and the runtime goes last.
struct Fixture {
  Runtime runtime{2};
  test::FakeWindow window;
  App app{window, runtime};
  Dispatcher dispatcher{app, kTable};
};

TEST(Dispatcher, SyncCommandsAnswerAtOnceOnTheCallingThread) {
  Fixture f;
  std::optional<CommandResult> got;
  f.dispatcher.call("echo", Json{{"text", "привет"}, {"unused", 1}},
                    [&](CommandResult r) { got = std::move(r); });
  // There is no wait before this check: the callback has to run before call() returns. The
  // optional keeps "no answer yet" apart from an answer that holds an error.
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, Json("привет"));
  EXPECT_EQ(g_sync_thread, std::this_thread::get_id());

  f.dispatcher.call("fails", Json::object(), [&](CommandResult r) { got = std::move(r); });
  // `got` still holds the successful echo answer, so a call that never answered would fail here as
  // well.
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "не вышло");
}

TEST(Dispatcher, RefusedCallsNeverReachAHandler) {
  Fixture f;
  std::vector<std::string> errors;
  // An ASSERT inside a lambda leaves just the lambda, not the test; an unexpected success shows up
  // again as a missing entry in `errors`.
  auto collect = [&](CommandResult r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  g_sync_thread = {};
  f.dispatcher.call("Echo", Json{{"text", "x"}}, collect);  // names are case-sensitive
  f.dispatcher.call("echo", Json::object(), collect);
  f.dispatcher.call("sleep", Json{{"ms", 1.5}}, collect);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("Echo"), std::string::npos);
  EXPECT_NE(errors[0].find("not found"), std::string::npos);
  EXPECT_NE(errors[1].find("аргумент text команды echo"), std::string::npos);
  EXPECT_NE(errors[2].find("аргумент ms команды sleep"), std::string::npos);
  // Still the empty id set above, so echo ran for neither the misspelled name nor the missing
  // argument.
  EXPECT_EQ(g_sync_thread, std::thread::id());
  f.dispatcher.wait_idle();  // nothing was started
}

// Asynchronous commands run as tasks and answer when they end, so a slow one
// answers after a quick one that was called later.
TEST(Dispatcher, AsyncCommandsAnswerWhenTheirTaskEnds) {
  Fixture f;
  std::mutex m;
  std::vector<Json> answers;
  std::vector<std::thread::id> threads;
  auto record = [&](CommandResult r) {
    std::lock_guard l(m);
    ASSERT_TRUE(r);
    answers.push_back(*r);
    threads.push_back(std::this_thread::get_id());
  };
  f.dispatcher.call("sleep", Json{{"ms", 150}}, record);
  f.dispatcher.call("sleep", Json{{"ms", 1}}, record);
  {
    // The 1 ms call may have answered by now, but the 150 ms one called before it should not have,
    // so at most one answer is expected.
    std::lock_guard l(m);
    EXPECT_TRUE(answers.empty() || answers.size() == 1);
  }
  f.dispatcher.wait_idle();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["slept"], 1);
  EXPECT_EQ(answers[1]["slept"], 150);
  EXPECT_EQ(answers[1].dump(), R"({"slept":150,"thread_differs":true})");  // key order kept
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// In-order commands leave the calling thread at once and take effect in the
// order of their calls, however long each one blocks.
TEST(Dispatcher, InOrderCommandsRunOneAfterAnotherOffTheCallingThread) {
  Fixture f;
  g_appended.clear();
  std::mutex m;
  std::vector<Json> answers;
  std::vector<std::thread::id> threads;
  auto record = [&](CommandResult r) {
    std::lock_guard l(m);
    ASSERT_TRUE(r);
    answers.push_back(*r);
    threads.push_back(std::this_thread::get_id());
  };
  // The waits are chosen so that a wrong order shows: run side by side, the calls would append
  // "second" after 0 ms, "third" after 50 and "first" after 200.
  f.dispatcher.call("append", Json{{"ms", 200}, {"text", "first"}}, record);
  f.dispatcher.call("append", Json{{"ms", 0}, {"text", "second"}}, record);
  f.dispatcher.call("append", Json{{"ms", 50}, {"text", "third"}}, record);
  f.dispatcher.wait_idle();
  const std::vector<std::string> order{"first", "second", "third"};
  EXPECT_EQ(g_appended, order);
  ASSERT_EQ(answers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i], Json(order[i]));
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// Whoever receives an answer may destroy the dispatcher at once (here the
// answer itself does): a command that has answered touches nothing of it.
TEST(Dispatcher, AnsweredCommandsLeaveTheDispatcherAlone) {
  // One command that runs as a task and one in-order command, since each kind ends in its own way
  // after answering.
  const std::pair<const char*, Json> calls[] = {
      {"sleep", Json{{"ms", 0}}},
      {"append", Json{{"ms", 0}, {"text", "x"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    Runtime runtime{2};
    test::FakeWindow window;
    App app{window, runtime};
    auto dispatcher = std::make_unique<Dispatcher>(app, kTable);
    std::promise<bool> answered;
    // The dispatcher is destroyed inside the answer, while the command that gave it is still on
    // the stack. The promise is set after the reset, so the test thread goes on only once the
    // dispatcher is gone.
    dispatcher->call(name, args, [&](CommandResult r) {
      dispatcher.reset();
      answered.set_value(r.has_value());
    });
    EXPECT_TRUE(answered.get_future().get());
    // The task or job that answered ends before the runtime goes.
    EXPECT_TRUE(runtime.wait_blocking_idle(std::chrono::seconds(30)));
  }
}

}  // namespace
}  // namespace oxlet
