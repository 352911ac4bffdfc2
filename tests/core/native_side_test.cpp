#include "core/native_side.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace oxlet {
namespace {

// A desktop session's soft limit is often 1024 under a far higher hard one.
TEST(NativeSide, StartUpRaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Started with its standard streams closed (as a launcher may start it), the
// process puts /dev/null on each, inherited by children, so a pipe it makes
// later lands above them. Run in a child, whose streams are its own to close.
TEST(NativeSide, StartUpOpensNullOnClosedStandardStreams) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  for (const int keep : {-1, 0, 1, 2}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit codes: 1 + the descriptor that is wrong, 10 for a pipe on 0..2,
      // 20 for a failed set-up.
      // The one kept open is a pipe, whatever this process was given.
      int kept[2];
      if (::pipe(kept) != 0) ::_exit(20);
      for (int fd = 0; fd <= 2; ++fd) {
        if (fd == keep ? ::dup2(kept[1], fd) != fd : ::close(fd) != 0 && errno != EBADF) {
          ::_exit(20);
        }
      }
      open_standard_streams();
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || ::fcntl(fd, F_GETFD) != 0) ::_exit(1 + fd);
        const bool right =
            fd == keep ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
        if (!right) ::_exit(1 + fd);
      }
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0 || ends[0] <= 2 || ends[1] <= 2) ::_exit(10);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "descriptor " << keep << " kept open";
  }
}

}  // namespace
}  // namespace oxlet
