#include "file_server/archive.hpp"

namespace oxlet {

// FIXME: the archive answers (scan, limits, counting, streamed ZIP) come
// next; until then the three archive routes answer 501 with an empty body.

boost::asio::awaitable<Response> folder_archive(ShareItem, std::string, std::filesystem::path,
                                                ShareItems&, BlockingPool&) {
  co_return empty_response(501);
}

boost::asio::awaitable<Response> selection_archive(ShareItem, std::string, std::filesystem::path,
                                                   std::vector<std::string>, ShareItems&,
                                                   BlockingPool&) {
  co_return empty_response(501);
}

boost::asio::awaitable<Response> items_archive(std::vector<std::string>, ShareItems&,
                                               BlockingPool&) {
  co_return empty_response(501);
}

}  // namespace oxlet
