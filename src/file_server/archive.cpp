#include "file_server/archive.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "archive/zip_sizes.hpp"
#include "archive/zip_writer.hpp"
#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "base/utf8_lower.hpp"
#include "file_server/content_disposition.hpp"
#include "shares/folder.hpp"
#include "shares/relative_path.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

std::optional<UnixTime> modification_time(const struct stat& st) {
  return UnixTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::optional<std::string> canonical_text(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical.native();
}

struct Child {
  std::string name;
  std::string sort_key;  // the name in lower case
  bool is_link = false;
};

struct PendingFolder {
  fs::path path;
  std::string archive_name;
  std::string relative;
};

class Scan {
 public:
  explicit Scan(ShareItems& items) : items_(items) {}

  std::expected<ArchivePlan, PlainRefusal> run(std::vector<ArchiveEntry> entries) {
    std::vector<const ArchiveEntry*> distinct;
    for (const auto& entry : entries) {
      const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                    [&](const ArchiveEntry* e) { return e->path == entry.path; });
      if (!seen) distinct.push_back(&entry);
    }
    for (const ArchiveEntry* entry : distinct) {
      auto scanned = entry->is_folder ? scan_folder(*entry) : scan_top_file(*entry);
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      if (counted_.insert(entry->item_id).second) items_.count_download(entry->item_id);
    }
    return std::move(plan_);
  }

 private:
  using Checked = std::expected<void, PlainRefusal>;

  Checked add_entry() {
    if (++budget_.entries > kMaxArchiveEntries) return std::unexpected(refusal::too_many_entries());
    return {};
  }

  Checked add_size(std::uint64_t bytes) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - budget_.estimated_size;
    budget_.estimated_size += std::min(bytes, room);
    if (budget_.estimated_size >= kZipSizeLimit) {
      return std::unexpected(refusal::archive_too_large());
    }
    return {};
  }

  Checked add_folder_record(std::string archive_name, const struct stat* st) {
    if (auto r = add_entry(); !r) return r;
    if (auto r = add_size(zip_entry_size(archive_name.size())); !r) return r;
    plan_.push_back({.archive_name = std::move(archive_name) + "/",
                     .path = {},
                     .modification_time = st ? modification_time(*st) : std::nullopt,
                     .is_folder = true});
    return {};
  }

  Checked file_checks(std::size_t name_length, std::uint64_t size) {
    if (size >= kZipSizeLimit) return std::unexpected(refusal::file_too_large());
    if (auto r = add_entry(); !r) return r;
    if (auto r = add_size(zip_entry_size(name_length)); !r) return r;
    return add_size(size);
  }

  void add_file_record(std::string archive_name, const fs::path& path, const struct stat& st) {
    plan_.push_back({.archive_name = std::move(archive_name),
                     .path = path.native(),
                     .modification_time = modification_time(st),
                     .is_folder = false});
  }

  Checked scan_top_file(const ArchiveEntry& entry) {
    struct stat st {};
    if (::stat(entry.path.c_str(), &st) != 0) {
      return std::unexpected(refusal::unavailable(entry.name));
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(refusal::is_folder(entry.name));
    if (auto r = file_checks(entry.name.size(), static_cast<std::uint64_t>(st.st_size)); !r) {
      return r;
    }
    // Opened and closed again at once: whether it can be read is all that counts.
    if (!open_regular_file(entry.path.c_str())) {
      return std::unexpected(refusal::file_unreadable(entry.name));
    }
    add_file_record(entry.name, entry.path, st);
    return {};
  }

  Checked scan_folder(const ArchiveEntry& entry) {
    struct stat st {};
    const bool measured = ::stat(entry.path.c_str(), &st) == 0;
    if (auto r = add_folder_record(entry.name, measured ? &st : nullptr); !r) return r;

    // Per top-level folder: a folder reached again through a link gets its
    // record but is not read twice, which also ends loops through links.
    std::unordered_set<std::string> visited;
    if (auto canonical = canonical_text(entry.path)) visited.insert(std::move(*canonical));

    std::vector<PendingFolder> stack;
    stack.push_back({entry.path, entry.name, entry.relative});
    while (!stack.empty()) {
      PendingFolder folder = std::move(stack.back());
      stack.pop_back();
      auto children = read_children(folder.path);
      if (!children) return std::unexpected(std::move(children.error()));
      for (const Child& child : *children) {
        if (auto r = scan_child(entry, folder, child, visited, stack); !r) return r;
      }
    }
    return {};
  }

  // The entries of a folder that may go into the archive, in archive order;
  // an unreadable folder has none.
  std::expected<std::vector<Child>, PlainRefusal> read_children(const fs::path& folder) {
    std::vector<Child> children;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return children;
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* ent = ::readdir(dir)) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      if (++budget_.dir_entries_read > kMaxDirEntriesRead) {
        return std::unexpected(refusal::too_many_dir_entries());
      }
      if (!is_valid_utf8(name) || is_hidden_entry(folder / name)) continue;
      bool is_link = ent->d_type == DT_LNK;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat lst {};
        is_link = ::lstat((folder / name).c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      }
      children.push_back({std::string(name), utf8_lower(name), is_link});
    }
    // Stable: names equal in lower case keep the order they were read in.
    std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
      if (a.is_link != b.is_link) return !a.is_link;
      return a.sort_key < b.sort_key;
    });
    return children;
  }

  Checked scan_child(const ArchiveEntry& entry, const PendingFolder& folder, const Child& child,
                     std::unordered_set<std::string>& visited, std::vector<PendingFolder>& stack) {
    std::string archive_name = join_relative(folder.archive_name, child.name);
    std::string relative = join_relative(folder.relative, child.name);
    fs::path path = folder.path / child.name;
    // A link may lead only to what the share itself would serve.
    if (child.is_link && !resolve_within(entry.item_path, relative)) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};  // vanished meanwhile

    if (S_ISDIR(st.st_mode)) {
      if (auto r = add_folder_record(archive_name, &st); !r) return r;
      std::optional<std::string> canonical = canonical_text(path);
      if (canonical && !visited.insert(std::move(*canonical)).second) return {};
      stack.push_back({std::move(path), std::move(archive_name), std::move(relative)});
      return {};
    }
    // Pipes, sockets and devices have no bytes to archive.
    if (!S_ISREG(st.st_mode)) return {};
    if (auto r = file_checks(archive_name.size(), static_cast<std::uint64_t>(st.st_size)); !r) {
      return r;
    }
    if (!open_regular_file(path.c_str()))
      return std::unexpected(refusal::file_unreadable(child.name));
    add_file_record(std::move(archive_name), path, st);
    return {};
  }

  ShareItems& items_;
  ZipBudget budget_;
  ArchivePlan plan_;
  std::set<std::string> counted_;
};

// The name of a folder archive: the last piece of `rel` that names something,
// or the item's name for the item itself.
std::string folder_entry_name(const ShareItem& item, std::string_view rel) {
  const std::vector<std::string_view> named = named_segments(rel);
  return named.empty() ? item.name : std::string(named.back());
}

// Scans on the blocking pool, then answers with the headers and a body that
// starts the writer when it is sent.
boost::asio::awaitable<Response> stream_archive(std::vector<ArchiveEntry> entries,
                                                std::string file_name, ShareItems& items,
                                                BlockingPool& blocking) {
  std::expected<ArchivePlan, PlainRefusal> plan =
      co_await blocking.run([&] { return scan_archive(std::move(entries), items); });
  if (!plan) co_return to_response(plain_error(plan.error()));

  Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "application/zip"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Disposition", content_disposition(file_name)}};
  response.body = StreamBody{[records = std::move(*plan), &blocking]() mutable {
    ChunkChannel channel = make_chunk_channel();
    // The writer's errors reach the client as a broken stream; nobody else
    // reads them.
    blocking.post([records = std::move(records), sender = std::move(channel.sender)]() mutable {
      (void)write_zip(records, std::move(sender));
    });
    return std::move(channel.receiver);
  }};
  co_return response;
}

}  // namespace

std::expected<std::vector<ArchiveEntry>, PlainRefusal> selection_entries(
    const ShareItem& item, std::string_view rel, const std::vector<std::string>& selection) {
  std::vector<ArchiveEntry> entries;
  entries.reserve(selection.size());
  for (const std::string& value : selection) {
    std::string relative = rel.empty() ? value : join_relative(rel, value);
    std::optional<fs::path> resolved = resolve_within(item.path, relative);
    if (!resolved) return std::unexpected(refusal::bad_selection(value));
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) return std::unexpected(refusal::unavailable(value));
    std::string name = resolved->filename().native();
    if (!is_valid_utf8(name)) return std::unexpected(refusal::bad_selection(value));
    entries.push_back({.item_path = item.path,
                       .path = std::move(*resolved),
                       .relative = std::move(relative),
                       .name = std::move(name),
                       .item_id = item.id,
                       .is_folder = S_ISDIR(st.st_mode)});
  }
  return entries;
}

std::expected<ArchivePlan, PlainRefusal> scan_archive(std::vector<ArchiveEntry> entries,
                                                      ShareItems& items) {
  return Scan(items).run(std::move(entries));
}

boost::asio::awaitable<Response> folder_archive(ShareItem item, std::string rel,
                                                std::filesystem::path folder, ShareItems& items,
                                                BlockingPool& blocking) {
  std::string name = folder_entry_name(item, rel);
  std::string file_name = name + ".zip";
  std::vector<ArchiveEntry> entries;
  entries.push_back({.item_path = item.path,
                     .path = std::move(folder),
                     .relative = std::move(rel),
                     .name = std::move(name),
                     .item_id = std::move(item.id),
                     .is_folder = true});
  co_return co_await stream_archive(std::move(entries), std::move(file_name), items, blocking);
}

boost::asio::awaitable<Response> selection_archive(ShareItem item, std::string rel,
                                                   std::filesystem::path /*folder*/,
                                                   std::vector<std::string> selection,
                                                   ShareItems& items, BlockingPool& blocking) {
  // Resolving up to 200 names reads the file system: not on this thread.
  std::expected<std::vector<ArchiveEntry>, PlainRefusal> entries =
      co_await blocking.run([&] { return selection_entries(item, rel, selection); });
  if (!entries) co_return to_response(plain_error(entries.error()));
  std::string file_name = item.name + ".zip";
  co_return co_await stream_archive(std::move(*entries), std::move(file_name), items, blocking);
}

boost::asio::awaitable<Response> items_archive(std::vector<std::string> selection,
                                               ShareItems& items, BlockingPool& blocking) {
  std::vector<ArchiveEntry> entries;
  entries.reserve(selection.size());
  for (std::string& id : selection) {
    std::optional<ShareItem> item = items.find(id);
    if (!item) co_return to_response(plain_error(refusal::unknown_selected_item(id)));
    entries.push_back({.item_path = item->path,
                       .path = item->path,
                       .relative = {},
                       .name = std::move(item->name),
                       .item_id = std::move(item->id),
                       .is_folder = item->is_folder});
  }
  std::string file_name = "выбрано.zip";
  co_return co_await stream_archive(std::move(entries), std::move(file_name), items, blocking);
}

}  // namespace oxlet
