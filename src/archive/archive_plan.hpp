#pragma once
// What an archive will hold, decided before its first byte is sent: the scan
// of an archive request produces it and the ZIP writer consumes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/file_identity.hpp"

namespace oxlet {

// A point in time as seconds and nanoseconds since the Unix epoch; earlier
// points have negative seconds (nanoseconds always count forward).
struct UnixTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const UnixTime&) const = default;
};

struct ArchiveRecord {
  // The entry's name inside the archive, /-separated UTF-8; a folder's ends
  // with "/".
  std::string archive_name;
  // Where a file's bytes are read, below the open folder `root` names:
  // "/"-separated with no symbolic link on the way, empty for that root
  // itself (a shared file); folders have none. Plain text, not a
  // std::filesystem::path, which keeps a parsed copy of every component: in
  // a plan of thousands of files that was most of an archive's memory.
  std::string path;
  // Which of the writer's root descriptors `path` is relative to.
  std::uint32_t root = 0;
  // None when the metadata gave no usable time.
  std::optional<UnixTime> modification_time;
  // What the scan saw: a file's size is the exact number of bytes the
  // writer puts into the archive, and a file whose identity is no longer
  // this one stops the writer. A folder's (size 0) only goes into the
  // archive's entity tag.
  FileIdentity identity;
  bool is_folder = false;
  // A file its owner may execute: archived with mode 0755 instead of 0644.
  bool executable = false;

  bool operator==(const ArchiveRecord&) const = default;
};

// The records in archive order.
using ArchivePlan = std::vector<ArchiveRecord>;

}  // namespace oxlet
