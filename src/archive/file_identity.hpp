#pragma once
// What fstat says of a file's contents without reading them, and when that is
// enough: whether bytes read now and bytes read later are bound to be the
// same while the file's identity stays the same.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

namespace oxlet {

// The kernel moves the change time on every write through write(2) and on
// the first store into each clean page of a shared mapping; nobody but the
// clock's owner can set it.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // ns since the epoch
  std::int64_t changed = 0;   // ns since the epoch
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity(const struct stat& st);

// Whether the open file `fd` still has the identity `read`: the test for
// "unchanged since it was read". The error is an errno value of fstat.
std::expected<bool, int> unchanged(int fd, const FileIdentity& read);

// Now on the clock that file times follow, in ns since the epoch.
std::int64_t file_clock_now();

// Whether the open file `fd`, whose identity is `file`, may be read twice
// (once for its checksum, once by sendfile) and give the same bytes unless
// its identity changes.
using SettledCheck = std::function<bool(int fd, const FileIdentity& file)>;

// Stores through a shared mapping into a page that is already dirty move no
// file time until writeback has cleaned the page. So a file counts as
// settled only on a local file system that keeps its times by the kernel's
// rules (`keeps_times_on_write` of its fstatfs type), and only when its
// change time is older than the kernel's dirty-page expiry plus writeback
// interval plus a margin (`settle_time`): every page dirtied before then has
// been written back, and the next store will move the times again.
bool keeps_times_on_write(std::int64_t file_system_type);
bool is_settled(std::int64_t file_system_type, std::int64_t changed, std::int64_t now,
                std::chrono::nanoseconds settle);

// The dirty-page expiry plus the writeback interval plus a margin of 5 s;
// none when the interval is 0, since periodic writeback is then switched off
// and a dirty page may stay dirty, its stores moving no time, for ever.
std::optional<std::chrono::nanoseconds> settle_time(std::chrono::milliseconds expire,
                                                    std::chrono::milliseconds writeback);

// settle_time of the expiry and writeback interval of /proc/sys/vm; the
// kernel's defaults (30 s and 5 s) when they cannot be read.
std::optional<std::chrono::nanoseconds> settle_time();

// The check above for real files, now, with settle_time() read once; no
// file is settled when there is no settle time.
SettledCheck settled_check();

}  // namespace oxlet
