#include "file_server/file_response.hpp"

#include <sys/stat.h>

#include <ctime>
#include <string_view>
#include <utility>
#include <variant>

#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "file_server/content_disposition.hpp"
#include "file_server/error_page.hpp"
#include "file_server/http_head.hpp"
#include "file_server/range.hpp"
#include "file_server/validators.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

bool is_visible_ascii_or_blank(std::string_view value) {
  for (char c : value) {
    if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::string download_name(const fs::path& file) {
  std::string name = file.filename().native();
  if (name.empty() || !is_valid_utf8(name)) return "file";
  return name;
}

boost::asio::awaitable<Response> file_response(std::string item_id, OpenedEntry file, FileAsk ask,
                                               ShareItems& items) {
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

  // A range of a file the client no longer has (If-Range differs) would
  // splice two versions: the whole file goes out instead.
  std::optional<std::string_view> range_value;
  if (ask.range && is_visible_ascii_or_blank(*ask.range) &&
      (!ask.if_range || if_range_matches(*ask.if_range, etag, modified))) {
    range_value = *ask.range;
  }
  const RangeDecision decision = parse_range(range_value, size);
  if (std::holds_alternative<RangeUnsatisfiable>(decision)) {
    co_return empty_response(
        416, {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}});
  }

  Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "application/octet-stream"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Accept-Ranges", "bytes"},
                      {"Content-Disposition", content_disposition(download_name(file.path))},
                      {"ETag", etag},
                      {"Last-Modified", http_date(modified)},
                      {std::string(kCacheControl), std::string(kRevalidate)}};
  FileBody body{std::move(file.fd), 0, size};
  if (const auto* byte_range = std::get_if<ByteRange>(&decision)) {
    response.status = 206;
    body.offset = byte_range->first;
    body.length = byte_range->last - byte_range->first + 1;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(byte_range->first) +
                                                       "-" + std::to_string(byte_range->last) +
                                                       "/" + std::to_string(size));
  }
  response.headers.emplace_back("Content-Length", std::to_string(body.length));
  // A download is counted by the answer that brings its last byte, once it
  // has: the ranges before it, a probe dropped after the head and a request
  // broken off are no download of their own.
  if (!ask.head && body.offset + body.length == size) {
    response.when_delivered = [&items, item_id = std::move(item_id)] {
      items.count_download(item_id);
    };
    response.version = etag;
    response.first = body.offset;
  }
  response.body = std::move(body);
  co_return response;
}

}  // namespace oxlet
