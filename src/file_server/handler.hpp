#pragma once
// The one route of the file server, /files, and the choice of its answer:
// one shared file, a folder listing, an archive, or the page of all items.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file_server/conditional.hpp"
#include "file_server/response.hpp"
#include "file_server/writer_slots.hpp"
#include "runtime/blocking_pool.hpp"
#include "shares/item_root.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

// The parts of a request that decide its answer. The views must stay valid
// until handle_request has finished.
struct Request {
  std::string_view method;                   // as received, e.g. "GET"
  std::string_view target;                   // the request target, e.g. "/files?id=…"
  std::optional<std::string_view> range;     // the first Range header
  std::optional<std::string_view> if_range;  // the first If-Range header
  Preconditions conditions;                  // for the answers a browser may keep
};

// Where a request leads once its query is decoded, its item found and its
// path resolved; `rel` is the query's path as received (empty when absent).
// Archives resolve their entries on the blocking pool, relative to a
// descriptor of the item, so their routes keep at most the canonical path.
namespace route {

struct FileDownload {
  std::string item_id;
  OpenedEntry file;  // not a folder; the descriptor the checks passed
};
struct FolderListing {
  ShareItem item;
  std::string rel;
  OpenedEntry folder;  // the descriptor the checks passed
};
struct FolderArchive {
  ShareItem item;
  std::string rel;
  std::filesystem::path folder;
};
struct SelectionArchive {
  ShareItem item;
  std::string rel;
  std::vector<std::string> selection;  // entry names inside the folder `rel` names
};
struct AllItemsPage {
  std::string browse_id;
};
struct ItemsArchive {
  std::vector<std::string> selection;  // item ids
};

}  // namespace route

// An answer known at once (error pages, refusals, 405), or where to go on.
using Route =
    std::variant<Response, route::FileDownload, route::FolderListing, route::FolderArchive,
                 route::SelectionArchive, route::AllItemsPage, route::ItemsArchive>;

// Decides where `request` leads. Reads the shared handles and the file system
// (resolving the path and reading its metadata), changes nothing.
Route route_request(const Request& request, const ShareHandles& shares);

// Routes `request` and builds its answer. GET and HEAD take the same path,
// except that HEAD never counts a download (no answer to HEAD has a
// `when_delivered`); the connection leaves out the body for HEAD. An archive
// answered to GET takes one of `writers` for its writer, or is refused.
boost::asio::awaitable<Response> handle_request(Request request, const ShareHandles& shares,
                                                BlockingPool& blocking, const WriterSlots& writers);

}  // namespace oxlet
