#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace oxlet {

// Replaces the file at `path` with `bytes`, readable and writable by the owner
// only. The bytes go to a temporary file in the same directory (mode 0600 from
// its creation), are flushed to disk and then renamed over `path`, so a crash
// or a full disk leaves either the old file or the new one, never a torn one.
// A symbolic link at `path` is replaced, not written through. The directory
// must exist. Errors are the operating system's texts.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The name of the file that `name` was the temporary of, when `name` is one
// that write_private_file makes (".{name}.XXXXXX"); a crash before the rename
// leaves it behind.
std::optional<std::string_view> private_file_temporary_of(std::string_view name);

}  // namespace oxlet
