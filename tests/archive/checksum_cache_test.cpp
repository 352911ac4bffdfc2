#include "archive/checksum_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace oxlet {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;

FileIdentity some_file(std::uint64_t inode) {
  return {.device = 3,
          .inode = inode,
          .size = 5 << 20,
          .modified = 100 * kSecond,
          .changed = 200 * kSecond};
}

TEST(ChecksumCache, EveryPartOfTheIdentityCounts) {
  ChecksumCache checksums;
  const FileIdentity file = some_file(7);
  checksums.remember(file, 0xABCD, 300 * kSecond);
  EXPECT_EQ(checksums.find(file), 0xABCDu);

  FileIdentity other[5] = {file, file, file, file, file};
  other[0].device += 1;
  other[1].inode += 1;
  other[2].size += 1;
  other[3].modified += 1;
  other[4].changed += 1;
  for (const FileIdentity& f : other) EXPECT_EQ(checksums.find(f), std::nullopt);
  EXPECT_EQ(checksums.hits(), 1u);
}

TEST(ChecksumCache, AFileChangedWithinTheSettlingTimeIsNotRemembered) {
  ChecksumCache checksums(8, 1s);
  const FileIdentity file = some_file(7);                    // changed at 200 s
  checksums.remember(file, 1, 200 * kSecond + kSecond - 1);  // read just under 1 s after
  checksums.remember(file, 1, 200 * kSecond);                // or at once
  EXPECT_EQ(checksums.find(file), std::nullopt);
  checksums.remember(file, 2, 200 * kSecond + kSecond);
  EXPECT_EQ(checksums.find(file), 2u);
}

TEST(ChecksumCache, ForgetsTheLeastRecentlyUsedBeyondItsCapacity) {
  ChecksumCache checksums(2, 0s);
  checksums.remember(some_file(1), 1, 300 * kSecond);
  checksums.remember(some_file(2), 2, 300 * kSecond);
  EXPECT_EQ(checksums.find(some_file(1)), 1u);  // 2 is now the least recently used
  checksums.remember(some_file(3), 3, 300 * kSecond);
  EXPECT_EQ(checksums.size(), 2u);
  EXPECT_EQ(checksums.find(some_file(2)), std::nullopt);
  EXPECT_EQ(checksums.find(some_file(1)), 1u);
  EXPECT_EQ(checksums.find(some_file(3)), 3u);
  // Remembering a known file again only refreshes it.
  checksums.remember(some_file(1), 9, 300 * kSecond);
  EXPECT_EQ(checksums.size(), 2u);
  EXPECT_EQ(checksums.find(some_file(1)), 9u);
}

// Small files have a capacity of their own: archiving a share of many of them
// does not push out a large file's checksum, and a large one does not push
// out theirs.
TEST(ChecksumCache, SmallFilesDoNotPushOutLargeOnes) {
  ChecksumCache checksums(2, 0s);
  auto small_file = [](std::uint64_t inode) {
    FileIdentity file = some_file(inode);
    file.size = ChecksumCache::kLargeFile - 1;
    return file;
  };
  checksums.remember(some_file(1), 1, 300 * kSecond);
  for (std::uint64_t inode = 10; inode < 20; ++inode) {
    checksums.remember(small_file(inode), 2, 300 * kSecond);
  }
  EXPECT_EQ(checksums.size(), 3u);
  EXPECT_EQ(checksums.find(some_file(1)), 1u);
  EXPECT_EQ(checksums.find(small_file(17)), std::nullopt);
  checksums.remember(some_file(2), 3, 300 * kSecond);
  checksums.remember(some_file(3), 4, 300 * kSecond);
  EXPECT_EQ(checksums.find(some_file(1)), std::nullopt);
  EXPECT_EQ(checksums.find(small_file(18)), 2u);
  EXPECT_EQ(checksums.find(small_file(19)), 2u);
  EXPECT_EQ(checksums.size(), 4u);
}

}  // namespace
}  // namespace oxlet
