#pragma once
// Opening files that strangers ask for. A named pipe would block a plain open
// until a writer appears and a device would stream forever, so the open never
// waits and only regular files pass.

#include <sys/stat.h>

#include <optional>

#include "base/unique_fd.hpp"

namespace oxlet {

struct RegularFile {
  UniqueFd fd;
  struct stat status {};
};

// Opens `path` for reading without waiting; nothing when it cannot be opened
// or is not a regular file. The descriptor is still non-blocking.
std::optional<RegularFile> open_regular_file(const char* path);

// Makes reads of `fd` block again, as for any file; false when that fails.
// For descriptors opened for reading with no status flag but O_NONBLOCK.
bool clear_nonblocking(int fd);

}  // namespace oxlet
