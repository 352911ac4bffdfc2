/*
 * Answers a request in two steps: a decision without side effects, then the building of the
 * answer. route_request splits the target, decodes the query and opens the place it names, and
 * returns a Route, which is either a finished Response or the data one builder needs.
 * handle_request then moves that data into the matching builder, so the Route is spent afterwards.
 * The routing opens files on the calling thread; listings and archives are handed the blocking
 * pool for their own work.
 */
#include "file_server/handler.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "file_server/archive.hpp"
#include "file_server/error_page.hpp"
#include "file_server/file_response.hpp"
#include "file_server/listing.hpp"
#include "file_server/query.hpp"
#include "file_server/refusal.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

// The path and query of a request target. The absolute form
// (http://host/files?…), which servers must accept, is reduced to its path.
std::pair<std::string_view, std::string_view> split_target(std::string_view target) {
  if (!target.starts_with('/')) {
    const auto scheme_end = target.find("://");
    const std::string_view scheme = target.substr(0, scheme_end);
    if (scheme_end == std::string_view::npos ||
        !(iequals_ascii(scheme, "http") || iequals_ascii(scheme, "https"))) {
      return {target, {}};
    }
    const std::string_view rest = target.substr(scheme_end + 3);
    const auto path_start = rest.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

// Picks the route by precedence: a selection wins over zip, and zip means nothing for a single
// file, which is downloaded as it is.
Route item_route(ShareItem item, const FilesQuery& query, std::vector<std::string> selection) {
  std::string rel = query.path.value_or("");
  // Opened, not just looked up: the descriptor that passes here is the one
  // that is served or listed, whatever happens to the names meanwhile.
  std::optional<OpenedEntry> resolved = open_in_item(item.path, rel);
  if (!resolved) return error_page(ErrorPageKind::ItemUnavailable);
  const bool is_folder = S_ISDIR(resolved->status.st_mode);

  if (!selection.empty()) {
    if (!is_folder) return plain_error(refusal::selection_outside_folder());
    return route::SelectionArchive{std::move(item), std::move(rel), std::move(selection)};
  }
  if (!is_folder) return route::FileDownload{std::move(item.id), std::move(*resolved)};
  if (query.zip) {
    return route::FolderArchive{std::move(item), std::move(rel), std::move(resolved->path)};
  }
  return route::FolderListing{std::move(item), std::move(rel), std::move(*resolved)};
}

// The order of the checks decides which error a client sees: a malformed query first, then a
// missing id, then a malformed selection, and only then whether the id is known.
Route files_route(std::string_view raw_query, const ShareHandles& shares) {
  auto query = decode_files_query(raw_query);
  if (!query) return plain_error(query.error());
  if (!query->id || query->id->empty()) return error_page(ErrorPageKind::IncompleteLink);
  auto selection = decode_selection(raw_query);
  if (!selection) return plain_error(selection.error());
  std::string& id = *query->id;

  // Items are looked up before the browse id, so an id that names an item leads to that item even
  // while browsing is disabled.
  if (std::optional<ShareItem> item = shares.items->find(id)) {
    return item_route(std::move(*item), *query, std::move(*selection));
  }
  // Compared before the enabled flag is read: only a request with the current browse id is told
  // that browsing is off, any other unknown id gets LinkInactive.
  if (shares.browse_id->get() != id) return error_page(ErrorPageKind::LinkInactive);
  if (!shares.browse_enabled->load()) return error_page(ErrorPageKind::BrowserDisabled);
  // With the browse id only the selection matters; path and zip are not looked at.
  if (!selection->empty()) return route::ItemsArchive{std::move(*selection)};
  return route::AllItemsPage{std::move(id)};
}

}  // namespace

Route route_request(const Request& request, const ShareHandles& shares) {
  const auto [path, raw_query] = split_target(request.target);
  // The path is compared exactly and before the method, so a POST to another path gets 404 and
  // only a POST to /files gets 405.
  if (path != "/files") return error_page(ErrorPageKind::NotFound);
  if (request.method != "GET" && request.method != "HEAD") {
    return empty_response(405, {{"Allow", "GET,HEAD"}});
  }
  return files_route(raw_query, shares);
}

// The references are used across suspensions, so what they name must outlive the coroutine, as
// must the text behind the views in request.
boost::asio::awaitable<Response> handle_request(Request request, const ShareHandles& shares,
                                                BlockingPool& blocking,
                                                const WriterSlots& writers) {
  Route decided = route_request(request, shares);
  ShareItems& items = *shares.items;
  if (auto* answer = std::get_if<Response>(&decided)) co_return std::move(*answer);
  // Only the file and archive builders receive this; a Range header or a precondition has no
  // effect on the listing pages.
  DownloadAsk ask;
  ask.head = request.method == "HEAD";
  if (request.range) ask.range.emplace(*request.range);
  if (request.if_range) ask.if_range.emplace(*request.if_range);
  ask.conditions = std::move(request.conditions);
  if (auto* file = std::get_if<route::FileDownload>(&decided)) {
    co_return co_await file_response(std::move(file->item_id), std::move(file->file),
                                     std::move(ask), items);
  }
  if (auto* listing = std::get_if<route::FolderListing>(&decided)) {
    co_return co_await folder_listing(std::move(listing->item), std::move(listing->rel),
                                      std::move(listing->folder), blocking);
  }
  if (auto* archive = std::get_if<route::FolderArchive>(&decided)) {
    co_return co_await folder_archive(std::move(archive->item), std::move(archive->rel),
                                      std::move(archive->folder), std::move(ask), items, blocking,
                                      writers);
  }
  if (auto* archive = std::get_if<route::SelectionArchive>(&decided)) {
    co_return co_await selection_archive(std::move(archive->item), std::move(archive->rel),
                                         std::move(archive->selection), std::move(ask), items,
                                         blocking, writers);
  }
  if (auto* page = std::get_if<route::AllItemsPage>(&decided)) {
    co_return co_await all_items_page(std::move(page->browse_id), items, blocking);
  }
  // The last alternative is taken without a test: a new one added to Route without a branch above
  // would make std::get throw std::bad_variant_access here.
  auto& archive = std::get<route::ItemsArchive>(decided);
  co_return co_await items_archive(std::move(archive.selection), std::move(ask), items, blocking,
                                   writers);
}

}  // namespace oxlet
