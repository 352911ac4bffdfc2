#pragma once
// The ZIP downloads: a whole folder, a selection inside a folder, and a
// selection of items on the page of all items.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "file_server/response.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/share_items.hpp"

namespace oxlet {

// The archive of `folder`, reached as `rel` (possibly empty) inside `item`.
boost::asio::awaitable<Response> folder_archive(ShareItem item, std::string rel,
                                                std::filesystem::path folder, ShareItems& items,
                                                BlockingPool& blocking);

// The archive of the entries named by `selection` inside `folder`, reached as
// `rel` inside `item`.
boost::asio::awaitable<Response> selection_archive(ShareItem item, std::string rel,
                                                   std::filesystem::path folder,
                                                   std::vector<std::string> selection,
                                                   ShareItems& items, BlockingPool& blocking);

// The archive of the shared items whose ids are `selection`.
boost::asio::awaitable<Response> items_archive(std::vector<std::string> selection,
                                               ShareItems& items, BlockingPool& blocking);

}  // namespace oxlet
