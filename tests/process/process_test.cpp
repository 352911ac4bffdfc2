/*
 * Starts real child programs through the process layer and checks their arguments, output, exit
 * codes, killing and inherited descriptors. The helper `run` starts a child on a strand, watches
 * it in a coroutine until it ends and hands lines and code back to the waiting test thread. The
 * tests rely on a Unix system with /bin/sh, and one of them also on /proc.
 */
#include "process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <future>

#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace asio = boost::asio;

// What a child left behind: its output lines from both streams, and its exit code, empty when a
// signal ended it.
struct Ran {
  std::vector<std::string> lines;
  std::optional<int> code;
};

// Runs a program to its end through the process layer.
Ran run(Runtime& rt, const std::string& program, const std::vector<std::string>& args,
        std::function<void(ChildHandle&)> after_start = {}) {
  auto strand = asio::make_strand(rt.io());
  auto child = spawn_child(strand, program, args);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  // Runs before the watch starts, so a test can act on the child before any output is read.
  if (after_start) after_start(*child->handle);
  std::promise<Ran> done;
  asio::co_spawn(
      strand,
      [&, watch = std::move(child->watch)]() mutable -> asio::awaitable<void> {
        Ran r;
        r.code = co_await watch->run([&](std::string_view l) { r.lines.emplace_back(l); });
        done.set_value(std::move(r));
      },
      abort_on_exception{});
  // Blocks the test thread until the coroutine has set its result. The coroutine refers to `done`
  // on this stack, so returning earlier would leave it with a dangling reference.
  return done.get_future().get();
}

TEST(Process, ExactArgumentsExitCodeAndBothStreams) {
  Runtime rt(2);
  // After -c and the script, sh takes the next argument as $0. "a b" therefore arrives there in
  // one piece and $1 is empty.
  auto r = run(rt, "/bin/sh", {"-c", "echo \"out $0 [$1]\"; echo err >&2; exit 3", "a b"});
  // Lines from stdout and stderr may arrive in either order.
  std::sort(r.lines.begin(), r.lines.end());
  EXPECT_EQ(r.lines, (std::vector<std::string>{"err", "out a b []"}));
  EXPECT_EQ(r.code, 3);
}

TEST(Process, KilledChildHasNoCodeAndIsReaped) {
  Runtime rt(2);
  int pid = 0;
  // exec puts sleep in the shell's own process, so the kill reaches it and no grandchild keeps the
  // output open for a minute.
  auto r = run(rt, "/bin/sh", {"-c", "echo ready; exec sleep 60"}, [&](ChildHandle& h) {
    pid = h.pid();
    ASSERT_TRUE(h.kill());
  });
  EXPECT_EQ(r.code, std::nullopt);
  // Reaped: not even a zombie is left.
  EXPECT_TRUE(test::wait_for([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }));
}

TEST(Process, KillAfterTheEndIsNotAnError) {
  Runtime rt(2);
  auto strand = asio::make_strand(rt.io());
  auto child = spawn_child(strand, "/bin/true", {});
  ASSERT_TRUE(child);
  std::promise<void> done;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        co_await child->watch->run([](std::string_view) {});
        done.set_value();
      },
      abort_on_exception{});
  done.get_future().get();
  // The watch has already seen the child end, so there is nothing left to signal, and that counts
  // as success.
  EXPECT_TRUE(child->handle->kill());
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  // A descriptor of ours without close-on-exec, as a library might leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Below 3 it would be a standard stream and prove nothing about inheritance.
  ASSERT_GE(leaked, 3);
  Runtime rt(2);
  // The shell's own descriptors, listed by a child of it.
  auto r = run(rt, "/bin/sh", {"-c", "ls -l /proc/$$/fd; true"});
  ::close(leaked);
  std::vector<int> fds;
  for (const auto& line : r.lines) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In "... 5 -> /dev/null" the number stands between this space and the arrow.
    auto space = line.rfind(' ', arrow - 1);
    fds.push_back(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  ASSERT_GE(fds.size(), 3u);
  // dash may keep one descriptor of its own at 10 or above.
  for (int n : fds) EXPECT_TRUE(n <= 2 || n >= 10) << "inherited descriptor " << n;
}

TEST(Process, EndlessLineIsCutAndNothingIsLost) {
  Runtime rt(2);
  auto r = run(rt, "/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' a; echo; echo end"});
  // The 200000 bytes come as three full pieces and a rest, followed by "end".
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(r.lines[0].size(), ChildWatch::kMaxLineBytes);
  EXPECT_EQ(r.lines[3].size(), 200000 - 3 * ChildWatch::kMaxLineBytes);
  EXPECT_EQ(r.lines[4], "end");
  EXPECT_EQ(r.code, 0);
}

TEST(Process, MissingProgramGivesThePlatformText) {
  Runtime rt(1);
  auto child = spawn_child(asio::make_strand(rt.io()), "/nonexistent/frpc", {"-c", "x"});
  ASSERT_FALSE(child);
  // The caller gets the system's own wording for a missing file as the error.
  EXPECT_EQ(child.error(), std::system_category().message(ENOENT));
}

TEST(Process, ExecutableDirIsWhereTheTestRuns) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->string(), OXLET_TEST_BIN_DIR);
}

}  // namespace
}  // namespace oxlet
