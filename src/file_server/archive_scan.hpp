#pragma once
// The archive scan: everything an archive would hold, walked and measured
// against the limits of a plain (non-ZIP64) ZIP file before its first byte.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_plan.hpp"
#include "file_server/refusal.hpp"
#include "shares/item_root.hpp"

namespace oxlet {

// One top-level entry of an archive request.
struct ArchiveEntry {
  std::filesystem::path item_path;  // the shared item's path, the root it is resolved in
  std::filesystem::path path;       // canonical
  std::string relative;             // below item_path, "/"-separated; empty for a whole item
  std::string name;                 // at the top of the archive
  std::string item_id;              // counted once per archive
  bool is_folder = false;
};

// What the writer needs: the plan, and the item roots its records are
// relative to, held open until the writer is done; and what the answer
// needs: the archive's exact length and the items it counts as downloaded.
struct ScannedArchive {
  ArchivePlan plan;
  std::vector<ItemRoot> roots;
  std::uint64_t size = 0;
  std::vector<std::string> item_ids;  // each once, in order
};

// Walks the entries into the archive plan, refusing what breaks a limit or
// cannot be read. Every entry is resolved again relative to a descriptor of
// its item and every folder read through a descriptor, so a link swapped in
// meanwhile leads nowhere. Counts nothing. Blocks: run it on the blocking
// pool.
std::expected<ScannedArchive, PlainRefusal> scan_archive(std::vector<ArchiveEntry> entries);

}  // namespace oxlet
