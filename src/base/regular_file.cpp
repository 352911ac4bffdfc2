#include "base/regular_file.hpp"

#include <fcntl.h>

#include <utility>

namespace oxlet {

std::optional<RegularFile> open_regular_file(const char* path) {
  RegularFile file{UniqueFd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC))};
  if (!file.fd) return std::nullopt;
  if (::fstat(file.fd.get(), &file.status) != 0 || !S_ISREG(file.status.st_mode)) {
    return std::nullopt;
  }
  return file;
}

bool clear_nonblocking(int fd) {
  // One call, not a read and a write of the flags: no other flag that F_SETFL
  // changes (append, async, direct, noatime) is ever set on these.
  return ::fcntl(fd, F_SETFL, 0) == 0;
}

}  // namespace oxlet
