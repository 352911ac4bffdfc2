#include "base/open_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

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

// Kernels before 5.6 answer ENOSYS; seccomp filters of some container
// runtimes and sandboxes answer EPERM. Asked once, on the first open.
bool have_openat2() {
  static const bool works = [] {
    auto probe = call_openat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
    return probe || (probe.error() != ENOSYS && probe.error() != EPERM);
  }();
  return works;
}

int open_at(int dir, const char* name, int flags) {
  for (;;) {
    const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

bool is_link(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Without openat2: the path one component at a time, each opened relative to
// the one before with O_NOFOLLOW, so a link anywhere fails the open (ELOOP)
// and every step is the object that the step before it held. `beneath`:
// neither an absolute path nor ".." may leave `dir` (EXDEV).
std::expected<UniqueFd, int> walk_without_links(int dir, std::string_view path, int flags,
                                                bool beneath) {
  UniqueFd held;
  int at = dir;
  if (!path.empty() && path.front() == '/') {
    if (beneath) return std::unexpected(EXDEV);
    const int root = open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
    if (root < 0) return std::unexpected(errno);
    held = UniqueFd(root);
    at = root;
  }
  std::string name;
  std::string_view rest = path;
  for (;;) {
    // The next component; empty and "." ones name the folder already held.
    const auto slash = rest.find('/');
    name.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const bool last = rest.empty();
    if (name.empty() || name == ".") {
      if (!last) continue;
      name = ".";
    }
    if (name == ".." && beneath) return std::unexpected(EXDEV);

    const int step = open_at(at, name.c_str(), last ? flags : O_PATH | O_DIRECTORY);
    if (step < 0) {
      // O_DIRECTORY meets a link as "not a folder".
      const int error = errno == ENOTDIR && is_link(at, name.c_str()) ? ELOOP : errno;
      return std::unexpected(error);
    }
    UniqueFd opened(step);
    if (last) {
      // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
      struct stat st {};
      if ((flags & O_PATH) && (::fstat(step, &st) != 0 || S_ISLNK(st.st_mode))) {
        return std::unexpected(ELOOP);
      }
      return opened;
    }
    held = std::move(opened);
    at = step;
  }
}

}  // namespace

std::expected<UniqueFd, int> open_without_links(const char* path, int flags) {
  if (!have_openat2()) return walk_without_links(AT_FDCWD, path, flags, /*beneath=*/false);
  return call_openat2(AT_FDCWD, path, flags, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

std::expected<UniqueFd, int> open_beneath(int dir, const char* relative, int flags) {
  if (!have_openat2()) return walk_without_links(dir, relative, flags, /*beneath=*/true);
  return call_openat2(dir, relative, flags,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

}  // namespace oxlet
