#include "archive/file_identity.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace oxlet {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The fstatfs types of linux/magic.h.
constexpr std::int64_t kExt4 = 0xEF53;  // ext2, ext3 and ext4 alike
constexpr std::int64_t kXfs = 0x58465342;
constexpr std::int64_t kBtrfs = 0x9123683E;
constexpr std::int64_t kF2fs = 0xF2F52010;

// A value of /proc/sys/vm in centiseconds, or `otherwise`.
std::chrono::milliseconds vm_centiseconds(const char* name, std::chrono::milliseconds otherwise) {
  // Opened close-on-exec, as every descriptor of ours (an ifstream is not).
  const int fd = ::open((std::string("/proc/sys/vm/") + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return otherwise;
  char text[32];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  long long value = -1;
  if (n <= 0 || std::from_chars(text, text + n, value).ec != std::errc() || value < 0) {
    return otherwise;
  }
  return std::chrono::milliseconds(value * 10);
}

}  // namespace

FileIdentity file_identity(const struct stat& st) {
  return {.device = static_cast<std::uint64_t>(st.st_dev),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .size = static_cast<std::int64_t>(st.st_size),
          .modified = nanoseconds(st.st_mtim),
          .changed = nanoseconds(st.st_ctim)};
}

std::expected<bool, int> unchanged(int fd, const FileIdentity& read) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return file_identity(st) == read;
}

std::int64_t file_clock_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

// Not tmpfs (pages never written back), FUSE (times as a server reports
// them), NFS and CIFS (attribute caches), FAT (two-second times) or overlay
// (times of another file system's file).
bool keeps_times_on_write(std::int64_t file_system_type) {
  switch (file_system_type) {
    case kExt4:
    case kXfs:
    case kBtrfs:
    case kF2fs:
      return true;
    default:
      return false;
  }
}

bool is_settled(std::int64_t file_system_type, std::int64_t changed, std::int64_t now,
                std::chrono::nanoseconds settle) {
  return keeps_times_on_write(file_system_type) && changed < now - settle.count();
}

std::optional<std::chrono::nanoseconds> settle_time(std::chrono::milliseconds expire,
                                                    std::chrono::milliseconds writeback) {
  using namespace std::chrono_literals;
  if (writeback <= 0ms) return std::nullopt;
  return expire + writeback + 5s;
}

std::optional<std::chrono::nanoseconds> settle_time() {
  using namespace std::chrono_literals;
  return settle_time(vm_centiseconds("dirty_expire_centisecs", 30s),
                     vm_centiseconds("dirty_writeback_centisecs", 5s));
}

SettledCheck settled_check() {
  const std::optional<std::chrono::nanoseconds> settle = settle_time();
  if (!settle) return [](int, const FileIdentity&) { return false; };
  return [settle = *settle](int fd, const FileIdentity& file) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    return is_settled(static_cast<std::int64_t>(fs.f_type), file.changed, file_clock_now(), settle);
  };
}

}  // namespace oxlet
