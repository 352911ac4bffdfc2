#include "core/tunnel_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace oxlet {
namespace {

// A handle that records what the registry does with it.
class FakeHandle : public ChildHandle {
 public:
  explicit FakeHandle(int* kills) : kills_(kills) {}
  std::expected<void, std::string> kill() override {
    ++*kills_;
    return {};
  }
  int pid() const override { return 4242; }

 private:
  int* kills_;
};

TEST(TunnelStateTest, ReservationsSerialsAndStops) {
  TunnelState ts;
  std::atomic<bool> quitting{false};
  int kills = 0;

  auto a = ts.reserve("t");
  ASSERT_TRUE(a);
  EXPECT_FALSE(ts.reserve("t"));  // a start in progress holds the id
  EXPECT_EQ(ts.register_process("t", *a, std::make_unique<FakeHandle>(&kills), quitting),
            TunnelState::Registered::Yes);
  EXPECT_FALSE(ts.reserve("t"));

  // Stopped, then started again: the old watcher must not remove the new one.
  ASSERT_TRUE(ts.stop("t"));
  EXPECT_EQ(kills, 1);
  auto b = ts.reserve("t");
  ASSERT_TRUE(b);
  EXPECT_EQ(ts.remove_own("t", *a), TunnelState::Removal::Newer);
  EXPECT_TRUE(ts.contains("t"));

  // Stopped while its start was in progress: the start kills its own process.
  ASSERT_TRUE(ts.stop("t"));
  EXPECT_EQ(ts.register_process("t", *b, std::make_unique<FakeHandle>(&kills), quitting),
            TunnelState::Registered::Stopped);
  EXPECT_EQ(kills, 2);
  EXPECT_FALSE(ts.contains("t"));
  EXPECT_EQ(ts.remove_own("t", *b), TunnelState::Removal::Absent);

  EXPECT_TRUE(ts.stop("never-started"));

  // Stop-all sets the flag first, so a start that registers later kills itself.
  auto c = ts.reserve("c");
  auto d = ts.reserve("d");
  ASSERT_TRUE(ts.register_process("d", *d, std::make_unique<FakeHandle>(&kills), quitting) ==
              TunnelState::Registered::Yes);
  ts.stop_all(quitting);
  EXPECT_TRUE(quitting);
  EXPECT_EQ(kills, 3);
  EXPECT_EQ(ts.register_process("c", *c, std::make_unique<FakeHandle>(&kills), quitting),
            TunnelState::Registered::Quitting);
  EXPECT_EQ(kills, 4);
  EXPECT_FALSE(ts.contains("c"));
  EXPECT_FALSE(ts.contains("d"));
}

// The real registry with the stand-in frpc beside this test binary.
// A configuration file goes only while no start and no process holds its
// id; the exit routine can wait for every process to be reaped.
TEST(TunnelStateTest, ConfigurationsGoOnlyWhenTheIdIsFree) {
  TunnelState ts;
  std::atomic<bool> quitting{false};
  int kills = 0;
  int removed = 0;
  const auto remove = [&] { ++removed; };

  auto a = ts.reserve("t");
  ts.remove_config_unless_held("t", remove);  // a start is writing it
  EXPECT_EQ(removed, 0);
  ASSERT_EQ(ts.register_process("t", *a, std::make_unique<FakeHandle>(&kills), quitting),
            TunnelState::Registered::Yes);
  EXPECT_FALSE(ts.wait_all_reaped(std::chrono::milliseconds(1)));

  // Stopped and started again before the old process was reaped: the file
  // is the new process's.
  ASSERT_TRUE(ts.stop("t"));
  auto b = ts.reserve("t");
  ts.reaped("t", remove);
  EXPECT_EQ(removed, 0);
  EXPECT_TRUE(ts.wait_all_reaped(std::chrono::milliseconds(1)));

  ASSERT_EQ(ts.register_process("t", *b, std::make_unique<FakeHandle>(&kills), quitting),
            TunnelState::Registered::Yes);
  EXPECT_EQ(ts.remove_own("t", *b), TunnelState::Removal::Own);
  ts.reaped("t", remove);
  EXPECT_EQ(removed, 1);
  EXPECT_TRUE(ts.wait_all_reaped(std::chrono::milliseconds(1)));
  ts.remove_config_unless_held("t", remove);
  EXPECT_EQ(removed, 2);
}

}  // namespace
}  // namespace oxlet
