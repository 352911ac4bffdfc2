#pragma once
// The HTML listing pages: one folder of a shared item, and the page of all
// shared items behind the browse link. Reading the folder and measuring its
// entries (a ListingPage) is kept apart from writing the HTML.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_server/percent_encoding.hpp"
#include "file_server/response.hpp"
#include "runtime/blocking_pool.hpp"
#include "shares/folder.hpp"
#include "shares/item_root.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

// Directory entries examined for one folder page; more mark the page truncated.
inline constexpr std::size_t kListingEntryLimit = 2000;
// Entries that all the size walks of one page may read together.
inline constexpr std::uint64_t kListingWalkBudget = 10000;

struct ListingEntry {
  std::string name;   // as shown, UTF-8
  std::string href;   // not yet HTML-escaped
  std::string value;  // the checkbox's `sel` value
  WalkResult size;    // an exact count is a complete walk
  bool is_folder = false;
};

struct ListingPage {
  std::string title;
  std::optional<std::string> back_link;
  std::optional<std::string> archive_link;
  std::string id;                     // the hidden `id` of the form
  std::optional<std::string> path;    // the hidden `path` of the form
  std::vector<ListingEntry> entries;  // in display order
  bool truncated = false;
};

// The page of `folder`, reached as `rel` (as received, possibly empty) inside
// the shared folder `item`. The entries are read from that descriptor and
// looked at relative to it; links among them are resolved against a
// descriptor of the item. Blocks on the file system: reads the folder and
// walks its subfolders for their sizes.
ListingPage build_folder_page(const ShareItem& item, std::string_view rel, OpenedEntry folder);

// The page of all shared items, under the browse id `request_id`; `items` in
// the order of ShareItems::snapshot(). Blocks: walks the shared folders.
ListingPage build_all_items_page(std::string_view request_id, const std::vector<ShareItem>& items);

// The page as HTML, every variable text escaped.
std::string render_listing(const ListingPage& page);

// Status 200 with the page: Content-Type, Content-Length,
// X-Content-Type-Options, Content-Security-Policy.
Response listing_answer(const ListingPage& page);

// The listing answers, built on the blocking pool.
boost::asio::awaitable<Response> folder_listing(ShareItem item, std::string rel, OpenedEntry folder,
                                                BlockingPool& blocking);
boost::asio::awaitable<Response> all_items_page(std::string request_id, const ShareItems& items,
                                                BlockingPool& blocking);

}  // namespace oxlet
