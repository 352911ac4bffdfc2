/*
 * Checks that write_private_file replaces a file as a whole: the new one has mode 0600, a link at
 * the path is replaced rather than followed, and a failure leaves the old content. Counting
 * directory entries shows whether temporary files were left behind.
 */
#include "base/private_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/sandbox.hpp"

namespace oxlet {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  // Drops the file type and keeps the permission and special bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST(PrivateFile, NarrowsAWiderFileAndLeavesNoTemporaries) {
  test::Sandbox sb;
  auto p = sb.write("auth.json", "old");
  fs::permissions(p, fs::perms(0666));
  ASSERT_TRUE(write_private_file(p, "new bytes"));
  EXPECT_EQ(test::read_file(p), "new bytes");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(sb.path()), fs::directory_iterator()), 1);
}

TEST(PrivateFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  test::Sandbox sb;
  auto target = sb.write("target", "untouched");
  fs::create_symlink(target, sb / "auth.json");
  ASSERT_TRUE(write_private_file(sb / "auth.json", "record"));
  EXPECT_FALSE(fs::is_symlink(sb / "auth.json"));
  EXPECT_EQ(test::read_file(sb / "auth.json"), "record");
  EXPECT_EQ(test::read_file(target), "untouched");
}

// A write that fails half-way (here: the file-size limit, as a full disk
// would) leaves the previous file exactly as it was.
TEST(PrivateFile, FailedWriteLeavesTheOldFileIntact) {
  test::Sandbox sb;
  auto p = sb.write("auth.json", R"({"domain":"d","authtoken":"t"})");
  fs::permissions(p, fs::perms(0600));

  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ kills the process; ignored, it lets the write fail with EFBIG.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops, so it can be raised again afterwards. The 4096-byte write exceeds
  // these 16 bytes.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after limit and handler are restored, because a failed ASSERT
  // returns at once and would leave both changed for later tests.
  auto r = write_private_file(p, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::system_category().message(EFBIG));
  EXPECT_EQ(test::read_file(p), R"({"domain":"d","authtoken":"t"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(sb.path()), fs::directory_iterator()), 1);
}

TEST(PrivateFile, MissingDirectoryIsAnError) {
  test::Sandbox sb;
  auto r = write_private_file(sb / "no" / "auth.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::system_category().message(ENOENT));
}

}  // namespace
}  // namespace oxlet
