/*
 * Sends resize, clipboard and file-picking commands through the dispatcher and compares the JSON
 * result or error text with what the page should get. FakeWindow stands in for the window system:
 * a test first sets its scale, size, errors or queued picks, then makes the call, then reads what
 * the window recorded. Most tests share the fixture's window, so its records add up from call to
 * call within a test. The failure cases for resizing build a new window each time instead.
 */
#include "core/window_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "core/app.hpp"
#include "support/fake_window.hpp"

namespace oxlet {
namespace {

using test::FakeWindow;

// Expected whenever a picked path is not valid UTF-8.
constexpr std::string_view kRename =
    "имя или путь содержит символы, которые нельзя передать приложению — переименуйте файл";

// The commands as the page reaches them: through the real table, so argument
// decoding and sync/async placement are part of what is tested.
class WindowCommands : public ::testing::Test {
 protected:
  // Each member is built on those above it, so this order also makes the dispatcher go first on
  // destruction.
  Runtime runtime{2};
  FakeWindow window;
  App app{window, runtime};
  Dispatcher dispatcher{app, command_table()};

  // Serves synchronous and asynchronous commands alike: the answer may be set before or after
  // get() begins to wait. A command has to answer exactly once, since a second set_value would
  // throw and a missing one would block here forever.
  CommandResult call(std::string_view name, const Json& args = Json::object()) {
    std::promise<CommandResult> answer;
    auto got = answer.get_future();
    dispatcher.call(name, args, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
    return got.get();
  }
  // An unexpected success is turned into text, so the comparison fails with a readable message
  // instead of reading an error that isn't there.
  std::string error_of(std::string_view name, const Json& args = Json::object()) {
    CommandResult r = call(name, args);
    if (r) return "succeeded with " + r->dump();
    return r.error();
  }
};

TEST_F(WindowCommands, ResizeScalesRoundsUpAndKeepsTheWidth) {
  struct Case {
    std::int64_t height;
    double scale;
    std::uint32_t physical;
  };
  // Heights are multiplied by the scale and rounded up: 1 at 1.25 is 1.25 and becomes 2. The last
  // case lands on 2147483646, one below the limit.
  const Case cases[] = {
      {600, 2.0, 1200},
      {601, 1.5, 902},  // 901.5 goes up, not to nearest
      {0, 2.0, 0},
      {1, 1.25, 2},
      {799, 1.0, 799},
      {2147483647, 1.0, 2147483647},  // the largest height a window system takes
      {1073741823, 2.0, 2147483646},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " x " + std::to_string(c.scale));
    window.set_scale_factor(c.scale);
    // The width 936 must come back unchanged, whatever the scale, while the old height 1600 is
    // replaced.
    window.set_inner_size_value({936, 1600});
    CommandResult r = call("resize_window", Json{{"height", c.height}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_FALSE(window.resizes().empty());
    EXPECT_EQ(window.resizes().back().width, 936u);
    EXPECT_EQ(window.resizes().back().height, c.physical);
  }
  EXPECT_EQ(window.resizes().size(), std::size(cases));
}

TEST_F(WindowCommands, ResizeFailuresReachThePageAndResizeNothing) {
  struct Case {
    const char* what;
    std::function<void(FakeWindow&)> setup;
    Json args;
    std::string error;
  };
  // The number in front of this text is the height after scaling: 1073741824 at 2.0 is reported as
  // 2147483648. The last case would be 8589934590, but the message is expected to stop at
  // 4294967295, the largest 32-bit value.
  const std::string too_big = "px is more than the window system can take (2147483647 px)";
  const Case cases[] = {
      {"window gone", [](FakeWindow& w) { w.set_main_window(false); }, Json{{"height", 600}},
       "no main window"},
      {"scale query", [](FakeWindow& w) { w.set_error(FakeWindow::Call::ScaleFactor, "no scale"); },
       Json{{"height", 600}}, "no scale"},
      {"size query", [](FakeWindow& w) { w.set_error(FakeWindow::Call::InnerSize, "no size"); },
       Json{{"height", 600}}, "no size"},
      {"resize", [](FakeWindow& w) { w.set_error(FakeWindow::Call::SetInnerSize, "refused"); },
       Json{{"height", 600}}, "refused"},
      {"beyond int at scale 1", [](FakeWindow&) {}, Json{{"height", 2147483648LL}},
       "window height 2147483648 " + too_big},
      {"beyond int only once scaled", [](FakeWindow& w) { w.set_scale_factor(2.0); },
       Json{{"height", 1073741824}}, "window height 2147483648 " + too_big},
      {"past 32 bits once scaled", [](FakeWindow& w) { w.set_scale_factor(2.0); },
       Json{{"height", 4294967295LL}}, "window height 4294967295 " + too_big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh window for each case keeps an injected error or scale from reaching the next one.
    FakeWindow fresh;
    App fresh_app(fresh, runtime);
    Dispatcher d(fresh_app, command_table());
    c.setup(fresh);
    // An optional is used rather than the blocking call(), so an answer that came only after
    // d.call returned would be noticed.
    std::optional<CommandResult> got;
    d.call("resize_window", c.args, [&](CommandResult r) { got = std::move(r); });
    ASSERT_TRUE(got.has_value()) << "a synchronous command answers at once";
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), c.error);
    EXPECT_TRUE(fresh.resizes().empty());
  }
}

// Refused by the bridge before the window is asked anything.
TEST_F(WindowCommands, ResizeHeightMustBeAWholeNumberInRange) {
  // 612.0 is refused although its value is whole, because JSON holds it as a floating-point
  // number. 4294967296 is one past the 32-bit range; 4294967295 gets through decoding and fails
  // only at the window's own limit, as tested above.
  for (const Json& height :
       {Json(612.5), Json(612.0), Json(-1), Json(4294967296LL), Json("612"), Json(nullptr)}) {
    SCOPED_TRACE(height.dump());
    std::string error = error_of("resize_window", Json{{"height", height}});
    EXPECT_NE(error.find("resize_window"), std::string::npos) << error;
    EXPECT_NE(error.find("height"), std::string::npos) << error;
  }
  EXPECT_TRUE(window.resizes().empty());
  // The same command with an integer succeeds, which shows that the refusals were due to the
  // values.
  EXPECT_TRUE(call("resize_window", Json{{"height", 612}}));
}

TEST_F(WindowCommands, CopyTextPassesTheTextUnchanged) {
  // Leading spaces, the final newline and the non-ASCII letters would each reveal trimming or
  // re-encoding.
  const std::string text = "  https://demo.oxlet.dev/files?id=Ab-_ «ссылка»\n";
  CommandResult r = call("copy_text", Json{{"text", text}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(window.clipboard(), std::vector<std::string>{text});

  window.set_error(FakeWindow::Call::CopyText, "clipboard unavailable");
  EXPECT_EQ(error_of("copy_text", Json{{"text", "x"}}), "clipboard unavailable");
  EXPECT_NE(error_of("copy_text").find("text"), std::string::npos);
  // Neither the failed copy nor the call without its argument added an entry.
  EXPECT_EQ(window.clipboard().size(), 1u);
}

TEST_F(WindowCommands, PicksTurnThePanelsChoiceIntoPaths) {
  struct Case {
    const char* command;
    PickOutcome outcome;
    std::string answer;  // the JSON result, or the error text
  };
  // A closed panel without a choice is an empty list, not an error. The bad names break UTF-8 in
  // different ways: \xff never occurs in it, \xd0 lacks its second byte, and \xc0\xaf is an
  // overlong form of a slash.
  const Case cases[] = {
      {"pick_shared_files", std::nullopt, "[]"},
      {"pick_shared_folder", std::nullopt, "[]"},
      {"pick_shared_files",
       std::vector<std::string>{"/home/u/b.txt", "/home/u/Документы/а.pdf", "/home/u/a b"},
       R"(["/home/u/b.txt","/home/u/Документы/а.pdf","/home/u/a b"])"},
      {"pick_shared_folder", std::vector<std::string>{"/home/u/проект"}, R"(["/home/u/проект"])"},
      // Passed on as the panel gives them, not canonicalised.
      {"pick_shared_files", std::vector<std::string>{"/home/u/../u/./x"},
       R"(["/home/u/../u/./x"])"},
      // One bad name fails the whole pick, wherever it stands.
      {"pick_shared_files",
       std::vector<std::string>{"/home/u/ok", "/home/u/\xff.txt", "/home/u/ok2"},
       std::string(kRename)},
      {"pick_shared_files", std::vector<std::string>{"/home/u/ok", "/home/u/\xd0.txt"},
       std::string(kRename)},
      {"pick_shared_folder", std::vector<std::string>{"/home/\xc0\xaf"}, std::string(kRename)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " -> " + c.answer);
    window.queue_pick(c.outcome);
    CommandResult r = call(c.command);
    EXPECT_EQ(r ? r->dump() : r.error(), c.answer);
  }
  // Both commands answer in the same form, so the kinds of panel asked for are compared
  // separately, in call order.
  std::vector<PickKind> kinds;
  for (const Case& c : cases) {
    kinds.push_back(std::string_view(c.command) == "pick_shared_files" ? PickKind::Files
                                                                       : PickKind::Folder);
  }
  EXPECT_EQ(window.picks(), kinds);
}

TEST_F(WindowCommands, PanelThatNeverOpenedClosesTheChannel) {
  // The fake refuses a pick when nothing is queued, as a window that cannot
  // reach its main thread does.
  EXPECT_EQ(error_of("pick_shared_files"), "channel closed");
  EXPECT_EQ(error_of("pick_shared_folder"), "channel closed");
  // The requests are recorded even though they were refused.
  EXPECT_EQ(window.picks(), (std::vector<PickKind>{PickKind::Files, PickKind::Folder}));
}

// Each call waits on its own channel: overlapping picks get one outcome each,
// none lost and none doubled.
TEST_F(WindowCommands, OverlappingPicksEachGetTheirOwnOutcome) {
  constexpr int kPicks = 40;
  for (int i = 0; i < kPicks; ++i) {
    window.queue_pick(std::vector<std::string>{"/p/" + std::to_string(i)});
  }
  // Answers may arrive on several threads at once, so the callback takes the lock before it
  // appends.
  std::mutex m;
  std::vector<std::string> answers;
  for (int i = 0; i < kPicks; ++i) {
    dispatcher.call("pick_shared_files", Json::object(), [&](CommandResult r) {
      std::lock_guard lock(m);
      answers.push_back(r ? r->dump() : r.error());
    });
  }
  // The callbacks refer to local variables, and the vector is read below without the lock, so all
  // of them must have finished here.
  dispatcher.wait_idle();
  // Completion order is not fixed. Both lists are sorted as text, which puts /p/10 before /p/2 in
  // each of them.
  std::sort(answers.begin(), answers.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kPicks; ++i)
    expected.push_back(R"([")"
                       "/p/" +
                       std::to_string(i) + R"("])");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(answers, expected);
}

}  // namespace
}  // namespace oxlet
