#pragma once
// The folder helpers the share registry and the file server share, so that the
// window and the web listing agree on what is hidden, which relative paths are
// valid, and how large a folder is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shares/segment_rule.hpp"

namespace oxlet {

// Result of a bounded folder walk. `total` saturates at its maximum;
// `complete` is false when the budget ran out before the walk finished.
struct WalkResult {
  std::uint64_t total = 0;
  bool complete = true;
};

// True when the entry must not be shown, listed, counted or served: its last
// component, if a valid UTF-8 name, begins with "." or is a known system file
// name (compared in lower case); or the entry itself (not a link's target)
// carries the file system's hidden flag.
bool is_hidden_entry(const std::filesystem::path& path);

// The canonical path of `relative` ("/"-separated; empty and "." pieces are
// ignored) below `root`, which must itself be canonical. None when a piece is
// not a valid segment, the path does not resolve, the result is not `root` or
// below it, or any step below `root` is hidden. For a file as `root` only an
// empty `relative` resolves.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    std::string_view relative);

// `canonical` below `root` as "/"-separated text ("" for `root` itself);
// none when it is not `root` or below it. Compared component by component,
// so that /x/share-other is not taken to lie in /x/share.
std::optional<std::string> below_root(const std::filesystem::path& root,
                                      const std::filesystem::path& canonical);

// Whether any step from below `root` down along `relative` (as below_root
// gives it) is hidden.
bool hidden_on_the_way(const std::filesystem::path& root, std::string_view relative);

}  // namespace oxlet
