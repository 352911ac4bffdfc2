#pragma once

#include <filesystem>

namespace oxlet {

// True when the entry at `path`, queried without following a symbolic link,
// carries the file system's "hidden" file flag (bit 0x8000 of the file flags).
// False when the query fails or the file system has no such flags.
bool has_hidden_flag(const std::filesystem::path& path) noexcept;

}  // namespace oxlet
