#include "file_server/listing.hpp"

namespace oxlet {

// FIXME: the folder listing and the page of all items come next; until then
// both routes answer 501 with an empty body.
Response folder_listing(const ShareItem&, std::string_view, const std::filesystem::path&) {
  return empty_response(501);
}

Response all_items_page(std::string_view, const ShareItems&) { return empty_response(501); }

}  // namespace oxlet
