#include "core/native_side.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "base/fault.hpp"
#include "base/thread_name.hpp"

namespace oxlet {

namespace {

constexpr std::chrono::milliseconds kLastDrainWait{3000};

}  // namespace

void prepare_process() {
  open_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);
  install_fault_handlers();
  name_main_thread();
  raise_descriptor_limit();
}

void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, which is `fd` since those below it are
    // open; inherited by children like any standard stream.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void raise_descriptor_limit() {
  // A desktop session's soft limit (often 1024) is far below its hard one;
  // every download holds a socket and a file. The file server caps its
  // connections below whatever limit this leaves.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

NativeSide::~NativeSide() {
  runtime.stop();
  if (!runtime.wait_blocking_idle(kLastDrainWait)) {
    static constexpr char kMessage[] = "oxlet: blocking jobs still run at exit; ending now\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(0);
  }
}

}  // namespace oxlet
