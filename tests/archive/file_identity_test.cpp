#include "archive/file_identity.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::Sandbox;

TEST(SettledFile, OnlyTimeKeepingFileSystemsAfterTheWritebackTime) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::int64_t now = 1000 * kSecond;
  const auto settle = std::chrono::seconds(40);
  struct Case {
    const char* name;
    std::int64_t type;
    std::int64_t changed;
    bool settled;
  };
  const Case cases[] = {
      {"ext4, changed long ago", 0xEF53, 10 * kSecond, true},
      {"ext4, changed just within the time", 0xEF53, now - 40 * kSecond, false},
      {"ext4, changed just before it", 0xEF53, now - 40 * kSecond - 1, true},
      {"ext4, changed in the future", 0xEF53, now + kSecond, false},
      {"xfs", 0x58465342, 10 * kSecond, true},
      {"btrfs", 0x9123683E, 10 * kSecond, true},
      {"f2fs", 0xF2F52010, 10 * kSecond, true},
      {"tmpfs", 0x01021994, 10 * kSecond, false},
      {"FUSE", 0x65735546, 10 * kSecond, false},
      {"NFS", 0x6969, 10 * kSecond, false},
      {"CIFS", 0xFF534D42, 10 * kSecond, false},
      {"SMB2", 0xFE534D42, 10 * kSecond, false},
      {"FAT", 0x4d44, 10 * kSecond, false},
      {"exFAT", 0x2011BAB0, 10 * kSecond, false},
      {"overlay", 0x794c7630, 10 * kSecond, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_settled(c.type, c.changed, now, settle), c.settled) << c.name;
  }

  // The kernel's own expiry and writeback interval, plus the margin.
  auto centiseconds = [](const char* name) {
    return std::chrono::milliseconds(std::stoll(read_file(fs::path("/proc/sys/vm") / name)) * 10);
  };
  EXPECT_EQ(settle_time(), centiseconds("dirty_expire_centisecs") +
                               centiseconds("dirty_writeback_centisecs") + std::chrono::seconds(5));

  // Periodic writeback switched off (an interval of 0) leaves pages dirty
  // for as long as nothing else writes them: no time is long enough.
  using std::chrono::milliseconds;
  EXPECT_EQ(settle_time(milliseconds(30'000), milliseconds(5'000)), std::chrono::seconds(40));
  EXPECT_EQ(settle_time(milliseconds(0), milliseconds(5'000)), std::chrono::seconds(10));
  EXPECT_EQ(settle_time(milliseconds(30'000), milliseconds(0)), std::nullopt);

  // A file written just now is settled nowhere.
  Sandbox box;
  for (const fs::path& folder : {box.path(), fs::path("/dev/shm")}) {
    if (!fs::is_directory(folder)) continue;
    std::string name = (folder / "oxlet-settled-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_FALSE(settled_check()(fd, file_identity(st))) << folder;
    ::close(fd);
    fs::remove(name);
  }
}

}  // namespace
}  // namespace oxlet
