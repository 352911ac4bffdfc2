#pragma once
// Checksums of whole files, remembered by what fstat says of each file, so
// that a file archived again is not read a second time just for its CRC-32,
// and can go out from the page cache. The ZIP writer remembers only files
// that pass its settled check: one whose bytes may change under unchanged
// times is read every time. One cache serves the process; its lock is taken
// by nothing else and held by nobody while they wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "archive/file_identity.hpp"

namespace oxlet {

class ChecksumCache {
 public:
  // Files from this size on are large: reading one again costs the most.
  static constexpr std::int64_t kLargeFile = 1024 * 1024;

  // At most `capacity` large files and `capacity` smaller ones, the least
  // recently used of its kind forgotten first: a share of many small files
  // cannot push out the checksums of the large ones. `settle`: see
  // remember().
  explicit ChecksumCache(std::size_t capacity = 8192,
                         std::chrono::nanoseconds settle = std::chrono::seconds(3));

  // The one cache of the process.
  static ChecksumCache& shared();

  std::optional<std::uint32_t> find(const FileIdentity& file);

  // Remembers `crc` of the whole file `file`, read from `began` on (by
  // file_clock_now()) and found unchanged after the read. A file changed
  // less than `settle` before `began` is not remembered: file times move in
  // ticks (a few milliseconds here, two seconds on FAT), and a write in the
  // same tick as that change would leave them as they are.
  void remember(const FileIdentity& file, std::uint32_t crc, std::int64_t began);

  // Finds that gave a checksum; for tests and figures.
  std::uint64_t hits() const;
  std::size_t size() const;

 private:
  struct Hash {
    std::size_t operator()(const FileIdentity& f) const noexcept;
  };
  using Order = std::list<FileIdentity>;  // most recently used first
  Order& order_of(const FileIdentity& file) {
    return file.size >= kLargeFile ? large_order_ : small_order_;
  }
  struct Entry {
    std::uint32_t crc = 0;
    Order::iterator place;
  };

  const std::size_t capacity_;
  const std::int64_t settle_ns_;
  mutable std::mutex mutex_;  // guards what follows
  Order large_order_;
  Order small_order_;
  std::unordered_map<FileIdentity, Entry, Hash> entries_;
  std::uint64_t hits_ = 0;
};

}  // namespace oxlet
