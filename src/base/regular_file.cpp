#include "base/regular_file.hpp"

#include <fcntl.h>

namespace oxlet {

bool clear_nonblocking(int fd) {
  // One call, not a read and a write of the flags: no other flag that F_SETFL
  // changes (append, async, direct, noatime) is ever set on these.
  return ::fcntl(fd, F_SETFL, 0) == 0;
}

}  // namespace oxlet
