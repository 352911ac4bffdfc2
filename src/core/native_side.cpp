#include "core/native_side.hpp"

#include <fcntl.h>
#include <malloc.h>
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
  keep_large_blocks_apart();
}

void keep_large_blocks_apart() {
  // The allocator raises its threshold for mapping a block of its own each
  // time such a block is freed: after one archive scan's plan grew past a few
  // hundred KiB, every later block of that size comes from the heaps, and
  // stays with the process once freed. A desktop app serving slow recipients
  // wants it back: blocks from 128 KiB on are mapped, and unmapped when freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A thread's heap also keeps up to 128 KiB freed at its top, and 128 KiB
  // more than it asked for: with the archive writers' threads spread over a
  // dozen heaps, a few MiB resident with nothing in them. Freed tops from
  // 32 KiB on go back, and heaps grow by what they need.
  (void)::mallopt(M_TRIM_THRESHOLD, 32 * 1024);
  (void)::mallopt(M_TOP_PAD, 0);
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
