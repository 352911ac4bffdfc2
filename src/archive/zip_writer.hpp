#pragma once
// Writes an archive plan as a plain ZIP file (stored entries, no ZIP64) into a
// chunk channel while reading the files, forward only: sizes and checksums
// follow each file's data in a data descriptor, so nothing is read twice and
// nothing waits but the channel.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/archive_plan.hpp"
#include "archive/checksum_cache.hpp"
#include "archive/chunk_channel.hpp"

namespace oxlet {

// The stopping error when an archive would outgrow 32-bit offsets.
inline constexpr std::string_view kZipLimitError = "archive exceeds the non-ZIP64 limit";

struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  bool operator==(const DosDateTime&) const = default;
};

// The MS-DOS time and date of a modification time, in UTC. No time, times
// before 1980 and times before the epoch give 1 January 1980 00:00:00; years
// after 2107 are written as 2107.
DosDateTime dos_date_time(const std::optional<UnixTime>& time);

// The modification time of the extended-timestamp extra field: whole seconds
// since the epoch in UTC, as readers take it (signed 32 bits). No time and
// times before the epoch give 1 January 1980, as in the DOS fields; times
// after 2038-01-19 03:14:07 are written as that time.
std::uint32_t zip_unix_time(const std::optional<UnixTime>& time);

// Files from this size on go out as stretches of the file, sent from the page
// cache by the consumer; smaller ones are read into chunks, which costs less
// than a stretch of their own each.
inline constexpr std::uint64_t kSpanThreshold = 1024 * 1024;

// Gathers archive bytes into chunks of 64 KiB and sends each chunk once full.
class ChunkWriter {
 public:
  static constexpr std::size_t kChunkSize = 65536;

  explicit ChunkWriter(ChunkSender& sender);

  // Appends the bytes; sends the buffer as one chunk once it holds kChunkSize
  // bytes or more. Fails with "download aborted" when the receiver is gone.
  std::expected<void, std::string> write(std::string_view bytes);

  // Reads the next block of `fd` from `at` on straight into the buffer (at
  // most up to kChunkSize), so file data is never copied in memory. Returns
  // the bytes appended, valid until the next call, empty at the end of the
  // file; or the errno of a failed read. Call flush_if_full() afterwards.
  std::expected<std::string_view, int> read_block(int fd, std::uint64_t at);

  std::expected<void, std::string> flush_if_full();
  // Sends whatever is buffered; an empty buffer sends nothing.
  std::expected<void, std::string> flush();

  // Sends what is buffered, then `span` as a chunk of its own: its bytes
  // stay in the file until the consumer sends them.
  std::expected<void, std::string> send_span(FileSpan span);

  // All bytes written or read into the archive so far, sent or not.
  std::uint64_t offset() const { return offset_; }

 private:
  ChunkSender& sender_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
};

// Writes the whole archive into the channel and closes it. Each file is
// opened relative to a descriptor of its folder, itself opened below the
// record's root (an index into `roots`, open folders or, for a record with an
// empty path, the open file itself) with no symbolic link followed on the
// way. At the first error it stops and aborts the channel, so the stream ends
// without the central directory and its receiver is told that it is broken,
// and returns the error (for tests and logs; the download cannot be told any
// more). A file that is gone, cannot be opened or is not a regular file is
// left out and writing goes on; a failed read, or a link found where the scan
// saw a file or folder, stops the writer. The checksums of large files come
// from `checksums` when it knows the file as it is, and go there when not.
std::expected<void, std::string> write_zip(const ArchivePlan& plan, std::span<const int> roots,
                                           ChunkSender sender,
                                           ChecksumCache& checksums = ChecksumCache::shared());

}  // namespace oxlet
