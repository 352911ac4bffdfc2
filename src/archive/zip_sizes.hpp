#pragma once
// The sizes and limits of the ZIP files the writer produces, for the writer
// itself and for whoever must know before the first byte how long an archive
// will be and whether it fits a plain (non-ZIP64) ZIP file.

#include <cstddef>
#include <cstdint>

namespace oxlet {

// Offsets and sizes are 32-bit fields: an archive must end below this.
inline constexpr std::uint64_t kZipSizeLimit = std::uint64_t{1} << 32;
// Entries an archive may hold; the end record counts them in 16 bits.
inline constexpr std::size_t kMaxArchiveEntries = 65000;
static_assert(kMaxArchiveEntries <= 0xFFFF);

// The fixed parts of the records, each followed by the entry's name.
inline constexpr std::size_t kZipLocalHeaderSize = 30;
inline constexpr std::size_t kZipCentralRecordSize = 46;
// After each file's data; none after a folder.
inline constexpr std::size_t kZipDescriptorSize = 16;
// After the name in local and central records alike: the extended
// timestamp with the modification time in UTC.
inline constexpr std::size_t kZipTimestampExtraSize = 9;
// Last in the file, once.
inline constexpr std::size_t kZipEndRecordSize = 22;

// Bytes an entry adds to an archive besides a file's data: its local
// header, its central-directory record and, for a file, its data
// descriptor. `name_length` as written, a folder's trailing "/" included.
constexpr std::uint64_t zip_entry_size(std::size_t name_length, bool is_folder) {
  return kZipLocalHeaderSize + kZipCentralRecordSize + 2 * kZipTimestampExtraSize +
         2 * std::uint64_t{name_length} + (is_folder ? 0 : kZipDescriptorSize);
}

// The part of that in the central directory.
constexpr std::uint64_t zip_central_record_size(std::size_t name_length) {
  return kZipCentralRecordSize + kZipTimestampExtraSize + std::uint64_t{name_length};
}

}  // namespace oxlet
