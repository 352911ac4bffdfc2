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
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace oxlet
