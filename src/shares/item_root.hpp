#pragma once
// Paths from requests resolved against a descriptor of the shared item, so
// that the file system cannot change the answer between the check and the
// use. The item's root is opened with no symbolic link allowed anywhere on
// its path (it was canonical when it was shared); everything below it is
// opened relative to that descriptor without following a link on the way.
// Links inside the item still lead where resolve_within says: such a path is
// made canonical first, checked, and then opened link-free, so a link
// swapped in meanwhile leads nowhere.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.hpp"
#include "shares/folder.hpp"

namespace oxlet {

// One object inside a shared item, open for reading (non-blocking, so that a
// named pipe never waits), with what the checks saw. What may be looked at
// but not read (no read permission) is open as a path only: it can be
// measured, while reading or listing it fails as it would have by name.
struct OpenedEntry {
  UniqueFd fd;
  struct stat status {};
  std::filesystem::path path;  // canonical
  bool readable = true;
};

class ItemRoot {
 public:
  // Opens the shared item at `path` (canonical); none when any component of
  // the path is a symbolic link now, or it cannot be opened.
  static std::optional<ItemRoot> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The object that resolve_within(path(), relative) names, opened: the same
  // rules (valid segments, links followed only inside, nothing hidden on the
  // way), decided and opened without a second lookup by name.
  std::optional<OpenedEntry> resolve(std::string_view relative) const;

  // `canonical` below the root as "/"-separated text, "" for the root
  // itself; none when it is not the root or below it.
  std::optional<std::string> below(const std::filesystem::path& canonical) const;

  // Opens `canonical`, the root or a path below it as resolve() returns it,
  // with no link followed below the root. `flags` add to the usual ones
  // (O_DIRECTORY to insist on a folder).
  std::optional<OpenedEntry> open_canonical(const std::filesystem::path& canonical,
                                            int flags = 0) const;

 private:
  ItemRoot(std::filesystem::path path, UniqueFd fd, bool readable)
      : path_(std::move(path)), fd_(std::move(fd)), readable_(readable) {}

  std::filesystem::path path_;
  UniqueFd fd_;
  bool readable_ = true;
};

// Adds up the sizes of everything below an open folder: `folder` (open for
// reading, at the canonical `path`, `relative` below `root`). Every directory
// entry read takes one from `budget`; the walk stops, incomplete, when an
// entry is read with the budget at 0. Hidden entries are not counted; links,
// to files and folders alike, only where `root.resolve` takes them, and
// linked folders at most once per walk. Every folder below is opened by its
// canonical path below the root with no link followed, so a folder swapped
// for a link is never walked.
WalkResult walk_open_folder(const ItemRoot& root, UniqueFd folder, std::filesystem::path path,
                            std::string relative, std::uint64_t& budget);

// The same from the folder that `relative` names below the shared item at
// `item_path`; nothing (complete) when that does not resolve to a folder.
WalkResult walk_folder(const std::filesystem::path& item_path, std::string_view relative,
                       std::uint64_t& budget);

// ItemRoot::open(root) and resolve(relative) in one, for a request that
// needs nothing else below the item: when `relative` names the root itself,
// the root's own descriptor is the answer.
std::optional<OpenedEntry> open_in_item(const std::filesystem::path& root,
                                        std::string_view relative);

}  // namespace oxlet
