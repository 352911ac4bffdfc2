#include "file_server/archive.hpp"

#include <malloc.h>

#include <optional>
#include <utility>

#include "archive/shared_plans.hpp"
#include "archive/zip_writer.hpp"
#include "file_server/range.hpp"
#include "file_server/validators.hpp"
#include "shares/relative_path.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

// The name of a folder archive: the last piece of `rel` that names something,
// or the item's name for the item itself.
std::string folder_entry_name(const ShareItem& item, std::string_view rel) {
  const std::vector<std::string_view> named = named_segments(rel);
  return named.empty() ? item.name : std::string(named.back());
}

// Starts sending the bytes `window` of the archive: runs the writer on the
// blocking pool, holding `slot` until it ends; its channel's receiving end is
// the body.
ChunkReceiver start_writer(std::shared_ptr<const ArchivePlan> plan, std::vector<ItemRoot> roots,
                           ZipRange window, std::optional<WriterSlots::Slot> slot,
                           BlockingPool& blocking) {
  ChunkChannel channel = make_chunk_channel();
  // The writer's errors reach the client as a broken stream; nobody else
  // reads them. The roots stay open, and the place taken, until the job is
  // dropped after the writer returned, whichever way it ended.
  blocking.post([plan = std::move(plan), roots = std::move(roots), window,
                 sender = std::move(channel.sender), slot = std::move(slot)]() mutable {
    std::vector<int> fds;
    fds.reserve(roots.size());
    for (const ItemRoot& root : roots) fds.push_back(root.fd());
    ZipOptions options;
    options.range = window;
    (void)write_zip(*plan, fds, std::move(sender), options);
  });
  return std::move(channel.receiver);
}

// A scanned archive with its plan shared (SharedPlans) and its entity tag.
struct PlannedArchive {
  ScannedArchive scanned;  // without its plan
  std::shared_ptr<const ArchivePlan> plan;
  std::string etag;
};

// Plans from this many records on are worth handing memory back for.
constexpr std::size_t kTrimAfterRecords = 256;

// What an archive request has to scan: its entries, or a selection already
// resolved.
using ArchiveTops = std::variant<std::vector<ArchiveEntry>, ArchiveSelection>;

// Scans, and shares the plan with the downloads of the same archive at the
// same time. Blocks: run it on the blocking pool.
std::expected<PlannedArchive, PlainRefusal> plan_archive(ArchiveTops tops) {
  std::expected<ScannedArchive, PlainRefusal> scanned =
      std::visit([](auto& t) { return scan_archive(std::move(t)); }, tops);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  PlannedArchive planned;
  planned.etag = archive_etag(scanned->plan);
  const bool large = scanned->plan.size() >= kTrimAfterRecords;
  planned.plan = SharedPlans::process().share(planned.etag, std::move(scanned->plan));
  planned.scanned = std::move(*scanned);
  // What the scan built and dropped on the way (the plan's shorter copies as
  // it grew, and the whole plan when an equal one is in use) would otherwise
  // stay with the process: a few hundred bytes per entry for every scan
  // running at once. It goes back to the system.
  if (large) ::malloc_trim(0);
  return planned;
}

// Seconds a client refused for want of a writer's place is asked to wait:
// writers end as their clients finish or give up.
constexpr std::string_view kRetryAfterSeconds = "10";

// Scans on the blocking pool, then answers with the headers and a body that
// starts the writer when it is sent.
boost::asio::awaitable<Response> stream_archive(ArchiveTops tops, std::string file_name,
                                                DownloadAsk ask, ShareItems& items,
                                                BlockingPool& blocking,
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
  std::expected<PlannedArchive, PlainRefusal> planned =
      co_await blocking.run([&] { return plan_archive(std::move(tops)); });
  if (!planned) co_return plain_error(planned.error());
  ScannedArchive* const scanned = &planned->scanned;

  const std::uint64_t length = scanned->size;
  std::string etag = planned->etag;
  // An archive has no modification date of its own: only the ETag tells.
  if (is_not_modified(ask.conditions, etag, std::nullopt)) {
    co_return not_modified(std::move(etag), std::nullopt);
  }
  RangedAnswer answer = ranged_answer(ask, {.content_type = "application/zip",
                                            .name = file_name,
                                            .etag = etag,
                                            .last_modified = std::nullopt,
                                            .length = length});
  Response& response = answer.response;
  if (response.status == 416) co_return std::move(response);
  const ZipRange window{.first = answer.first, .end = answer.first + answer.length};
  // A download is counted by the answer that brings the archive's last byte,
  // once it has; each of its items once.
  if (!ask.head && answer.holds_last_byte) {
    response.when_delivered = [&items, ids = scanned->item_ids] {
      for (const std::string& id : ids) items.count_download(id);
    };
    response.version = etag;
    response.first = window.first;
  }
  // The connection starts the body only for GET, which holds a place.
  response.body =
      StreamBody{.start =
                     [plan = std::move(planned->plan), roots = std::move(scanned->roots), window,
                      slot = std::move(slot), &blocking]() mutable {
                       return start_writer(std::move(plan), std::move(roots), window,
                                           std::move(slot), blocking);
                     },
                 .length = window.end - window.first};
  co_return std::move(response);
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

boost::asio::awaitable<Response> folder_archive(ShareItem item, std::string rel,
                                                std::filesystem::path folder, DownloadAsk ask,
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
                                                   std::vector<std::string> selection,
                                                   DownloadAsk ask, ShareItems& items,
                                                   BlockingPool& blocking,
                                                   const WriterSlots& writers) {
  // Resolving up to 200 names reads the file system: not on this thread. A
  // bad name is refused before a writer's place is asked for.
  std::expected<ArchiveSelection, PlainRefusal> resolved =
      co_await blocking.run([&] { return resolve_selection(item, rel, selection); });
  if (!resolved) co_return plain_error(resolved.error());
  std::string file_name = item.name + ".zip";
  co_return co_await stream_archive(std::move(*resolved), std::move(file_name), std::move(ask),
                                    items, blocking, writers);
}

boost::asio::awaitable<Response> items_archive(std::vector<std::string> selection, DownloadAsk ask,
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
