#include "base/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace oxlet {

namespace {

// glibc 2.36 has no wrapper for openat2(2).
std::expected<UniqueFd, int> call_openat2(int dir, const char* path, int flags,
                                          std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // EAGAIN: a rename elsewhere raced with the lookup and the kernel asks for
  // a retry; a writer renaming without pause gets a bounded number of them.
  constexpr int kTries = 16;
  for (int tries = 0;; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || (errno == EAGAIN && tries < kTries)) continue;
    return std::unexpected(errno);
  }
}

}  // namespace

std::expected<UniqueFd, int> open_without_links(const char* path, int flags) {
  return call_openat2(AT_FDCWD, path, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

std::expected<UniqueFd, int> open_beneath(int dir, const char* relative, int flags) {
  return call_openat2(dir, relative, flags,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

}  // namespace oxlet
