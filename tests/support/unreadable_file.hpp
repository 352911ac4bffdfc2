#pragma once
// A regular file that opens but cannot be read, for tests of read errors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace oxlet::test {

// A sysfs attribute that stat shows as a regular file of 4096 bytes and
// whose every read fails with EIO (runtime power management is not used for
// this device); none where this kernel has no such file. Its path is
// canonical.
inline std::optional<std::filesystem::path> unreadable_regular_file() {
  const std::filesystem::path path = "/sys/devices/software/power/autosuspend_delay_ms";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  char byte = 0;
  const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                    ::pread(fd, &byte, 1, 0) == -1 && errno == EIO;
  ::close(fd);
  if (!fits) return std::nullopt;
  return path;
}

}  // namespace oxlet::test
