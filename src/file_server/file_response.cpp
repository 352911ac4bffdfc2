#include "file_server/file_response.hpp"

#include <sys/stat.h>

#include <ctime>
#include <utility>

#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "file_server/error_page.hpp"
#include "file_server/validators.hpp"

namespace oxlet {

namespace fs = std::filesystem;

std::string download_name(const fs::path& file) {
  std::string name = file.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "file";
  return name;
}

boost::asio::awaitable<Response> file_response(std::string item_id, OpenedEntry file,
                                               DownloadAsk ask, ShareItems& items) {
  // Opened by the routing on the connection's thread, not on the blocking
  // pool: the open never blocks on a pipe or device, while the round trip to
  // a pool thread cost more than half of the small-file rate.
  if (!file.readable || !S_ISREG(file.status.st_mode) || !clear_nonblocking(file.fd.get())) {
    co_return error_page(ErrorPageKind::ItemUnavailable);
  }
  const auto size = static_cast<std::uint64_t>(file.status.st_size);

  std::string etag = file_etag(file.status);
  const std::time_t modified = file.status.st_mtim.tv_sec;
  if (is_not_modified(ask.conditions, etag, modified)) {
    co_return not_modified(std::move(etag), modified);
  }

  RangedAnswer answer = ranged_answer(ask, {.content_type = "application/octet-stream",
                                            .name = download_name(file.path),
                                            .etag = etag,
                                            .last_modified = modified,
                                            .length = size});
  Response& response = answer.response;
  if (response.status == 416) co_return std::move(response);
  // A download is counted by the answer that brings its last byte, once it
  // has: the ranges before it, a probe dropped after the head and a request
  // broken off are no download of their own.
  if (!ask.head && answer.holds_last_byte) {
    response.when_delivered = [&items, item_id = std::move(item_id)] {
      items.count_download(item_id);
    };
    response.version = etag;
    response.first = answer.first;
  }
  response.body = FileBody{std::move(file.fd), answer.first, answer.length};
  co_return std::move(response);
}

}  // namespace oxlet
