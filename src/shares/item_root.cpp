#include "shares/item_root.hpp"

#include <fcntl.h>

#include <cerrno>
#include <expected>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/open_beneath.hpp"
#include "shares/folder.hpp"
#include "shares/folder_reader.hpp"
#include "shares/relative_path.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

struct Opened {
  UniqueFd fd;
  bool readable = true;
};

// For reading, or as a path only where reading is not allowed, so that such
// an object is still found and measured as a lookup by name would.
std::expected<Opened, int> open_entry(int dir, const char* relative, int flags = 0) {
  auto fd = dir == AT_FDCWD ? open_without_links(relative, kStrangerReadFlags | flags)
                            : open_beneath(dir, relative, kStrangerReadFlags | flags);
  if (fd) return Opened{std::move(*fd), true};
  if (fd.error() != EACCES) return std::unexpected(fd.error());
  const int path_flags = O_PATH | (flags & O_DIRECTORY);
  fd = dir == AT_FDCWD ? open_without_links(relative, path_flags)
                       : open_beneath(dir, relative, path_flags);
  if (!fd) return std::unexpected(fd.error());
  return Opened{std::move(*fd), false};
}

std::optional<OpenedEntry> finish(Opened opened, fs::path canonical) {
  OpenedEntry entry{std::move(opened.fd), {}, std::move(canonical), opened.readable};
  if (::fstat(entry.fd.get(), &entry.status) != 0) return std::nullopt;
  return entry;
}

// `joined` (valid, non-empty pieces) below the root open as `root_fd`.
std::optional<OpenedEntry> resolve_joined(int root_fd, const fs::path& root,
                                          const std::string& joined) {
  // The common case: no link on the way, and the path is already canonical.
  auto opened = open_entry(root_fd, joined.c_str());
  if (opened) {
    if (hidden_on_the_way(root, joined)) return std::nullopt;
    return finish(std::move(*opened), root / joined);
  }
  if (opened.error() != ELOOP) return std::nullopt;

  // A link on the way: where it leads is decided by name, then that place is
  // opened with no link allowed, so a swap after the decision finds nothing
  // or something else inside the item, never a place outside it.
  std::optional<fs::path> canonical = resolve_within(root, joined);
  if (!canonical) return std::nullopt;
  std::optional<std::string> relative = below_root(root, *canonical);
  if (!relative) return std::nullopt;
  opened = open_entry(root_fd, relative->empty() ? "." : relative->c_str());
  if (!opened) return std::nullopt;
  return finish(std::move(*opened), std::move(*canonical));
}

}  // namespace

std::optional<ItemRoot> ItemRoot::open(const fs::path& path) {
  auto opened = open_entry(AT_FDCWD, path.c_str());
  if (!opened) return std::nullopt;
  return ItemRoot(path, std::move(opened->fd), opened->readable);
}

std::optional<OpenedEntry> ItemRoot::resolve(std::string_view relative) const {
  std::optional<std::string> joined = join_segments(relative);
  if (!joined) return std::nullopt;
  if (joined->empty()) {
    UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::nullopt;
    return finish(Opened{std::move(copy), readable_}, path_);
  }
  return resolve_joined(fd_.get(), path_, *joined);
}

std::optional<std::string> ItemRoot::below(const fs::path& canonical) const {
  return below_root(path_, canonical);
}

std::optional<OpenedEntry> ItemRoot::open_canonical(const fs::path& canonical, int flags) const {
  std::optional<std::string> relative = below_root(path_, canonical);
  if (!relative) return std::nullopt;
  auto opened = open_entry(fd_.get(), relative->empty() ? "." : relative->c_str(), flags);
  if (!opened) return std::nullopt;
  return finish(std::move(*opened), canonical);
}

std::optional<OpenedEntry> open_in_item(const fs::path& root, std::string_view relative) {
  std::optional<std::string> joined = join_segments(relative);
  if (!joined) return std::nullopt;
  if (joined->empty()) {
    auto root_fd = open_entry(AT_FDCWD, root.c_str());
    if (!root_fd) return std::nullopt;
    return finish(std::move(*root_fd), root);
  }
  // The common case in one lookup: the segments hold no "..", so the whole
  // path without a link anywhere on it is the root opened without links and
  // the rest opened below it without links.
  fs::path canonical = root / *joined;
  auto opened = open_entry(AT_FDCWD, canonical.c_str());
  if (opened) {
    if (hidden_on_the_way(root, *joined)) return std::nullopt;
    return finish(std::move(*opened), std::move(canonical));
  }
  if (opened.error() != ELOOP) return std::nullopt;
  auto root_fd = open_entry(AT_FDCWD, root.c_str());
  if (!root_fd) return std::nullopt;
  return resolve_joined(root_fd->fd.get(), root, *joined);
}

WalkResult walk_open_folder(const ItemRoot& root, UniqueFd folder, fs::path path,
                            std::string relative, std::uint64_t& budget) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Every file counts for its size, whatever its name.
  constexpr FolderReadOptions kSizeWalk{.files_with_any_name = true};
  WalkResult result;
  struct Pending {
    fs::path path;  // canonical
    std::string relative;
    UniqueFd fd;  // none: opened below the root when its turn comes
  };
  // Canonical locations of followed folder links, so that link cycles end.
  std::unordered_set<std::string> visited{path.native()};
  std::vector<Pending> stack;
  stack.push_back({std::move(path), std::move(relative), std::move(folder)});
  while (!stack.empty()) {
    Pending pending = std::move(stack.back());
    stack.pop_back();
    if (!pending.fd) {
      std::optional<OpenedEntry> opened = root.open_canonical(pending.path, O_DIRECTORY);
      if (!opened || !opened->readable) continue;
      pending.fd = std::move(opened->fd);
    }
    FolderReader reader(&root, pending.fd.get(), std::move(pending.path),
                        std::move(pending.relative), kSizeWalk);
    while (std::optional<FolderEntry> entry = reader.next(budget)) {
      if (!S_ISDIR(entry->status.st_mode)) {
        const auto size =
            static_cast<std::uint64_t>(entry->status.st_size > 0 ? entry->status.st_size : 0);
        result.total = size > kMax - result.total ? kMax : result.total + size;
        continue;
      }
      // A folder reached through a link is walked once; every folder is
      // opened when its turn comes (a descriptor per waiting folder could
      // run out), below the root with no link followed.
      if (entry->is_link && !visited.insert(entry->path.native()).second) continue;
      stack.push_back({std::move(entry->path), std::move(entry->relative), {}});
    }
    if (reader.stopped()) {
      result.complete = false;
      return result;
    }
  }
  return result;
}

WalkResult walk_folder(const fs::path& item_path, std::string_view relative,
                       std::uint64_t& budget) {
  std::optional<ItemRoot> root = ItemRoot::open(item_path);
  std::optional<OpenedEntry> start = root ? root->resolve(relative) : std::nullopt;
  if (!start || !S_ISDIR(start->status.st_mode) || !start->readable) return {};
  std::optional<std::string> below = root->below(start->path);
  if (!below) return {};
  return walk_open_folder(*root, std::move(start->fd), std::move(start->path), std::move(*below),
                          budget);
}

}  // namespace oxlet
