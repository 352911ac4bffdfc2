// without-openat2 ERRNO PROGRAM [ARGS...]: runs PROGRAM where openat2(2)
// fails with ERRNO (EPERM as under the seccomp filters of some sandboxes,
// ENOSYS as on kernels before 5.6), so that its tests take the fallback walk.
// The filter is inherited across exec.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: without-openat2 EPERM|ENOSYS PROGRAM [ARGS...]\n");
    return 2;
  }
  const int error = std::strcmp(argv[1], "ENOSYS") == 0 ? ENOSYS : EPERM;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("without-openat2: seccomp");
    return 2;
  }
  // The filter holds: openat2 now fails the way the program is to meet.
  if (::syscall(SYS_openat2, -1, "/", nullptr, 0) != -1 || errno != error) {
    std::fprintf(stderr, "without-openat2: the filter did not take\n");
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::perror("without-openat2: exec");
  return 2;
}
