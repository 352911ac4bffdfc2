#include "file_server/archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include "archive/zip_sizes.hpp"
#include "archive/zip_writer.hpp"
#include "base/open_beneath.hpp"
#include "base/utf8.hpp"
#include "base/utf8_lower.hpp"
#include "file_server/content_disposition.hpp"
#include "file_server/range.hpp"
#include "file_server/validators.hpp"
#include "shares/folder.hpp"
#include "shares/relative_path.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

std::optional<UnixTime> modification_time(const struct stat& st) {
  return UnixTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

struct Child {
  std::string name;
  std::string sort_key;  // the name in lower case
  bool is_link = false;
};

struct PendingFolder {
  fs::path path;  // canonical
  std::string archive_name;
  std::string relative;
  UniqueFd fd;  // already open for the folder the request named
};

class Scan {
 public:
  std::expected<ScannedArchive, PlainRefusal> run(std::vector<ArchiveEntry> entries) {
    std::vector<const ArchiveEntry*> distinct;
    for (const auto& entry : entries) {
      const bool seen = std::any_of(distinct.begin(), distinct.end(),
                                    [&](const ArchiveEntry* e) { return e->path == entry.path; });
      if (!seen) distinct.push_back(&entry);
    }
    for (const ArchiveEntry* entry : distinct) {
      auto scanned = scan_entry(*entry);
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      if (std::find(item_ids_.begin(), item_ids_.end(), entry->item_id) == item_ids_.end()) {
        item_ids_.push_back(entry->item_id);
      }
    }
    return ScannedArchive{std::move(plan_), std::move(roots_), budget_.size, std::move(item_ids_)};
  }

 private:
  using Checked = std::expected<void, PlainRefusal>;

  // The index of the open root of the item at `item_path`, opened once per
  // archive; none when it cannot be opened.
  std::optional<std::uint32_t> root_of(const fs::path& item_path) {
    for (std::uint32_t i = 0; i < roots_.size(); ++i) {
      if (roots_[i].path() == item_path) return i;
    }
    std::optional<ItemRoot> root = ItemRoot::open(item_path);
    if (!root) return std::nullopt;
    roots_.push_back(std::move(*root));
    return static_cast<std::uint32_t>(roots_.size() - 1);
  }

  Checked scan_entry(const ArchiveEntry& entry) {
    const std::optional<std::uint32_t> root = root_of(entry.item_path);
    std::optional<OpenedEntry> opened = root ? roots_[*root].resolve(entry.relative) : std::nullopt;
    if (!entry.is_folder) {
      if (!opened) return std::unexpected(refusal::unavailable(entry.name));
      return scan_top_file(entry, *root, *opened);
    }
    // Never an empty folder in place of one that could not be opened.
    if (!opened) return std::unexpected(refusal::unavailable(entry.name));
    return scan_folder(entry, *root, std::move(*opened));
  }

  Checked add_entry() {
    if (++budget_.entries > kMaxArchiveEntries) return std::unexpected(refusal::too_many_entries());
    return {};
  }

  Checked add_size(std::uint64_t bytes) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - budget_.size;
    budget_.size += std::min(bytes, room);
    if (budget_.size >= kZipSizeLimit) {
      return std::unexpected(refusal::archive_too_large());
    }
    return {};
  }

  Checked add_folder_record(std::string archive_name, const struct stat* st) {
    if (auto r = add_entry(); !r) return r;
    archive_name += '/';
    if (auto r = add_size(zip_entry_size(archive_name.size(), true)); !r) return r;
    FileIdentity identity;
    if (st) {
      identity = file_identity(*st);
      identity.size = 0;
    }
    plan_.push_back({.archive_name = std::move(archive_name),
                     .path = {},
                     .modification_time = st ? modification_time(*st) : std::nullopt,
                     .identity = identity,
                     .is_folder = true});
    return {};
  }

  Checked file_checks(std::size_t name_length, std::uint64_t size) {
    if (size >= kZipSizeLimit) return std::unexpected(refusal::file_too_large());
    if (auto r = add_entry(); !r) return r;
    if (auto r = add_size(zip_entry_size(name_length, false)); !r) return r;
    return add_size(size);
  }

  // The writer opens the file again below the same root, link-free.
  void add_file_record(std::string archive_name, std::uint32_t root, const fs::path& canonical,
                       const struct stat& st) {
    std::optional<std::string> below = roots_[root].below(canonical);
    if (!below) return;  // cannot happen: resolved inside this root
    plan_.push_back({.archive_name = std::move(archive_name),
                     .path = std::move(*below),
                     .root = root,
                     .modification_time = modification_time(st),
                     .identity = file_identity(st),
                     .is_folder = false,
                     .executable = (st.st_mode & S_IXUSR) != 0});
  }

  Checked scan_top_file(const ArchiveEntry& entry, std::uint32_t root, const OpenedEntry& file) {
    const struct stat& st = file.status;
    if (S_ISDIR(st.st_mode)) return std::unexpected(refusal::is_folder(entry.name));
    if (auto r = file_checks(entry.name.size(), static_cast<std::uint64_t>(st.st_size)); !r) {
      return r;
    }
    // Whether it can be read is all that counts here.
    if (!file.readable || !S_ISREG(st.st_mode)) {
      return std::unexpected(refusal::file_unreadable(entry.name));
    }
    add_file_record(entry.name, root, file.path, st);
    return {};
  }

  Checked scan_folder(const ArchiveEntry& entry, std::uint32_t root, OpenedEntry folder) {
    if (auto r = add_folder_record(entry.name, &folder.status); !r) return r;

    // Per top-level folder: a folder reached again through a link gets its
    // record but is not read twice, which also ends loops through links.
    std::unordered_set<std::string> visited;
    visited.insert(folder.path.native());

    std::vector<PendingFolder> stack;
    stack.push_back({folder.path, entry.name, entry.relative,
                     folder.readable ? std::move(folder.fd) : UniqueFd()});
    while (!stack.empty()) {
      PendingFolder pending = std::move(stack.back());
      stack.pop_back();
      // Opened below the root with no link on the way: a folder swapped for a
      // link since it was seen is not read.
      if (!pending.fd) {
        std::optional<OpenedEntry> opened = roots_[root].open_canonical(pending.path, O_DIRECTORY);
        if (!opened || !opened->readable) continue;
        pending.fd = std::move(opened->fd);
      }
      auto children = read_children(pending.fd.get(), pending.path);
      if (!children) return std::unexpected(std::move(children.error()));
      for (const Child& child : *children) {
        if (auto r = scan_child(root, pending, child, visited, stack); !r) return r;
      }
    }
    return {};
  }

  // The entries of the open folder `dir` (at `path`) that may go into the
  // archive, in archive order; an unreadable folder has none.
  std::expected<std::vector<Child>, PlainRefusal> read_children(int dir, const fs::path& path) {
    std::vector<Child> children;
    // fdopendir takes the descriptor over; the original stays for the lookups.
    UniqueFd listed(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!listed) return children;
    const std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listed.get()), ::closedir);
    if (!stream) return children;
    listed.release();
    while (const dirent* ent = ::readdir(stream.get())) {
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      if (++budget_.dir_entries_read > kMaxDirEntriesRead) {
        return std::unexpected(refusal::too_many_dir_entries());
      }
      if (!is_valid_utf8(name) || is_hidden_entry(path / name)) continue;
      bool is_link = ent->d_type == DT_LNK;
      if (ent->d_type == DT_UNKNOWN) {
        struct stat lst {};
        is_link =
            ::fstatat(dir, ent->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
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

  Checked scan_child(std::uint32_t root, const PendingFolder& folder, const Child& child,
                     std::unordered_set<std::string>& visited, std::vector<PendingFolder>& stack) {
    std::string archive_name = join_relative(folder.archive_name, child.name);
    std::string relative = join_relative(folder.relative, child.name);
    struct stat st {};
    fs::path canonical;
    bool readable = true;
    if (child.is_link) {
      // A link may lead only to what the share itself would serve.
      std::optional<OpenedEntry> linked = roots_[root].resolve(relative);
      if (!linked) return {};
      st = linked->status;
      canonical = std::move(linked->path);
      readable = linked->readable;
    } else {
      if (::fstatat(folder.fd.get(), child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};  // vanished meanwhile
      }
      // Swapped for a link since the folder was read: not followed.
      if (S_ISLNK(st.st_mode)) return {};
      canonical = folder.path / child.name;
      if (S_ISREG(st.st_mode)) {
        auto opened = open_beneath(folder.fd.get(), child.name.c_str(), kStrangerReadFlags);
        if (!opened && opened.error() == ELOOP) return {};
        readable = opened.has_value();
      }
    }

    if (S_ISDIR(st.st_mode)) {
      if (auto r = add_folder_record(archive_name, &st); !r) return r;
      if (!visited.insert(canonical.native()).second) return {};
      stack.push_back({std::move(canonical), std::move(archive_name), std::move(relative), {}});
      return {};
    }
    // Pipes, sockets and devices have no bytes to archive.
    if (!S_ISREG(st.st_mode)) return {};
    if (auto r = file_checks(archive_name.size(), static_cast<std::uint64_t>(st.st_size)); !r) {
      return r;
    }
    if (!readable) return std::unexpected(refusal::file_unreadable(child.name));
    add_file_record(std::move(archive_name), root, canonical, st);
    return {};
  }

  ZipBudget budget_;
  ArchivePlan plan_;
  std::vector<ItemRoot> roots_;
  std::vector<std::string> item_ids_;
};

// The name of a folder archive: the last piece of `rel` that names something,
// or the item's name for the item itself.
std::string folder_entry_name(const ShareItem& item, std::string_view rel) {
  const std::vector<std::string_view> named = named_segments(rel);
  return named.empty() ? item.name : std::string(named.back());
}

// Starts sending the bytes `window` of the archive: counts the download when
// they start at its first byte (the ranges that continue or split a download
// are the same one), then runs the writer on the blocking pool, holding
// `slot` until it ends; its channel's receiving end is the body.
ChunkReceiver start_writer(ScannedArchive archive, ZipRange window,
                           std::optional<WriterSlots::Slot> slot, ShareItems& items,
                           BlockingPool& blocking) {
  if (window.first == 0) {
    for (const std::string& id : archive.item_ids) items.count_download(id);
  }
  ChunkChannel channel = make_chunk_channel();
  // The writer's errors reach the client as a broken stream; nobody else
  // reads them. The roots stay open, and the place taken, until the job is
  // dropped after the writer returned, whichever way it ended.
  blocking.post([archive = std::move(archive), window, sender = std::move(channel.sender),
                 slot = std::move(slot)]() mutable {
    std::vector<int> roots;
    roots.reserve(archive.roots.size());
    for (const ItemRoot& root : archive.roots) roots.push_back(root.fd());
    ZipOptions options;
    options.range = window;
    (void)write_zip(archive.plan, roots, std::move(sender), options);
  });
  return std::move(channel.receiver);
}

// Seconds a client refused for want of a writer's place is asked to wait:
// writers end as their clients finish or give up.
constexpr std::string_view kRetryAfterSeconds = "10";

// Scans on the blocking pool, then answers with the headers and a body that
// starts the writer when it is sent.
boost::asio::awaitable<Response> stream_archive(std::vector<ArchiveEntry> entries,
                                                std::string file_name, ArchiveAsk ask,
                                                ShareItems& items, BlockingPool& blocking,
                                                const WriterSlots& writers) {
  // Taken before the scan, so that a refusal costs nothing. HEAD starts no
  // writer and needs no place; a place not handed to a writer is given back
  // with the answer.
  std::optional<WriterSlots::Slot> slot;
  if (!ask.head) {
    slot = writers.try_take();
    if (!slot) {
      Response busy = plain_error(refusal::too_many_archive_downloads());
      busy.headers.emplace_back("Retry-After", kRetryAfterSeconds);
      co_return busy;
    }
  }
  std::expected<ScannedArchive, PlainRefusal> scanned =
      co_await blocking.run([&] { return scan_archive(std::move(entries)); });
  if (!scanned) co_return plain_error(scanned.error());

  const std::uint64_t length = scanned->size;
  const std::string etag = archive_etag(scanned->plan);
  // A range of an archive the client no longer has (If-Range differs) would
  // splice two archives: the whole new one goes out instead. An archive has
  // no modification date of its own, so only the ETag can hold.
  std::optional<std::string_view> range;
  if (ask.range && (!ask.if_range || if_range_matches(*ask.if_range, etag, std::nullopt))) {
    range = *ask.range;
  }
  const RangeDecision decision = parse_range_header(range, length);
  if (std::holds_alternative<RangeUnsatisfiable>(decision)) {
    co_return empty_response(
        416, {{"Content-Range", "bytes */" + std::to_string(length)}, {"Accept-Ranges", "bytes"}});
  }

  Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "application/zip"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Accept-Ranges", "bytes"},
                      {"Content-Disposition", content_disposition(file_name)},
                      {"ETag", etag}};
  ZipRange window{.first = 0, .end = length};
  if (const auto* byte_range = std::get_if<ByteRange>(&decision)) {
    response.status = 206;
    window = {.first = byte_range->first, .end = byte_range->last + 1};
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(byte_range->first) +
                                                       "-" + std::to_string(byte_range->last) +
                                                       "/" + std::to_string(length));
  }
  response.headers.emplace_back("Content-Length", std::to_string(window.end - window.first));
  // The connection starts the body only for GET, which holds a place.
  response.body = StreamBody{.start =
                                 [archive = std::move(*scanned), window, slot = std::move(slot),
                                  &items, &blocking]() mutable {
                                   return start_writer(std::move(archive), window, std::move(slot),
                                                       items, blocking);
                                 },
                             .length = window.end - window.first};
  co_return response;
}

}  // namespace

std::string archive_etag(const ArchivePlan& plan) {
  TagHash hash;
  // Changes with what the writer makes of the same plan.
  hash.add("zip 1").add(plan.size());
  for (const ArchiveRecord& r : plan) {
    hash.add(r.archive_name).add(r.is_folder ? 1 : 0).add(r.modification_time ? 1 : 0);
    if (r.modification_time) {
      hash.add(static_cast<std::uint64_t>(r.modification_time->seconds))
          .add(r.modification_time->nanoseconds);
    }
    hash.add(r.identity.device)
        .add(r.identity.inode)
        .add(static_cast<std::uint64_t>(r.identity.size))
        .add(static_cast<std::uint64_t>(r.identity.modified))
        .add(static_cast<std::uint64_t>(r.identity.changed));
  }
  return strong_etag(hash.value());
}

std::expected<std::vector<ArchiveEntry>, PlainRefusal> selection_entries(
    const ShareItem& item, std::string_view rel, const std::vector<std::string>& selection) {
  std::vector<ArchiveEntry> entries;
  entries.reserve(selection.size());
  const std::optional<ItemRoot> root = ItemRoot::open(item.path);
  for (const std::string& value : selection) {
    std::string relative = rel.empty() ? value : join_relative(rel, value);
    std::optional<OpenedEntry> resolved = root ? root->resolve(relative) : std::nullopt;
    if (!resolved) return std::unexpected(refusal::bad_selection(value));
    std::string name = resolved->path.filename().native();
    if (!is_valid_utf8(name)) return std::unexpected(refusal::bad_selection(value));
    entries.push_back({.item_path = item.path,
                       .path = std::move(resolved->path),
                       .relative = std::move(relative),
                       .name = std::move(name),
                       .item_id = item.id,
                       .is_folder = S_ISDIR(resolved->status.st_mode)});
  }
  return entries;
}

std::expected<ScannedArchive, PlainRefusal> scan_archive(std::vector<ArchiveEntry> entries) {
  return Scan().run(std::move(entries));
}

boost::asio::awaitable<Response> folder_archive(ShareItem item, std::string rel,
                                                std::filesystem::path folder, ArchiveAsk ask,
                                                ShareItems& items, BlockingPool& blocking,
                                                const WriterSlots& writers) {
  std::string name = folder_entry_name(item, rel);
  std::string file_name = name + ".zip";
  std::vector<ArchiveEntry> entries;
  entries.push_back({.item_path = item.path,
                     .path = std::move(folder),
                     .relative = std::move(rel),
                     .name = std::move(name),
                     .item_id = std::move(item.id),
                     .is_folder = true});
  co_return co_await stream_archive(std::move(entries), std::move(file_name), std::move(ask), items,
                                    blocking, writers);
}

boost::asio::awaitable<Response> selection_archive(ShareItem item, std::string rel,
                                                   std::filesystem::path /*folder*/,
                                                   std::vector<std::string> selection,
                                                   ArchiveAsk ask, ShareItems& items,
                                                   BlockingPool& blocking,
                                                   const WriterSlots& writers) {
  // Resolving up to 200 names reads the file system: not on this thread.
  std::expected<std::vector<ArchiveEntry>, PlainRefusal> entries =
      co_await blocking.run([&] { return selection_entries(item, rel, selection); });
  if (!entries) co_return plain_error(entries.error());
  std::string file_name = item.name + ".zip";
  co_return co_await stream_archive(std::move(*entries), std::move(file_name), std::move(ask),
                                    items, blocking, writers);
}

boost::asio::awaitable<Response> items_archive(std::vector<std::string> selection, ArchiveAsk ask,
                                               ShareItems& items, BlockingPool& blocking,
                                               const WriterSlots& writers) {
  std::vector<ArchiveEntry> entries;
  entries.reserve(selection.size());
  for (std::string& id : selection) {
    std::optional<ShareItem> item = items.find(id);
    if (!item) co_return plain_error(refusal::unknown_selected_item(id));
    entries.push_back({.item_path = item->path,
                       .path = item->path,
                       .relative = {},
                       .name = std::move(item->name),
                       .item_id = std::move(item->id),
                       .is_folder = item->is_folder});
  }
  std::string file_name = "выбрано.zip";
  co_return co_await stream_archive(std::move(entries), std::move(file_name), std::move(ask), items,
                                    blocking, writers);
}

}  // namespace oxlet
