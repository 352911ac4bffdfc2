#pragma once
// The HTML listing pages: one folder of a shared item, and the page of all
// shared items behind the browse link.

#include <filesystem>
#include <string_view>

#include "file_server/response.hpp"
#include "lib/share_items.hpp"

namespace oxlet {

// The listing of `folder`, reached as `rel` (as received, possibly empty)
// inside the shared folder `item`.
Response folder_listing(const ShareItem& item, std::string_view rel,
                        const std::filesystem::path& folder);

// The page of all shared items, under the browse id `request_id`.
Response all_items_page(std::string_view request_id, const ShareItems& items);

}  // namespace oxlet
