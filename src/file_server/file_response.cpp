#include "file_server/file_response.hpp"

#include <sys/stat.h>

#include <string_view>
#include <utility>
#include <variant>

#include "base/regular_file.hpp"
#include "base/utf8.hpp"
#include "file_server/content_disposition.hpp"
#include "file_server/error_page.hpp"
#include "file_server/range.hpp"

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

boost::asio::awaitable<Response> file_response(std::string item_id, OpenedEntry file,
                                               std::optional<std::string> range,
                                               ShareItems& items) {
  // Opened by the routing on the connection's thread, not on the blocking
  // pool: the open never blocks on a pipe or device, while the round trip to
  // a pool thread cost more than half of the small-file rate.
  if (!file.readable || !S_ISREG(file.status.st_mode) || !clear_nonblocking(file.fd.get())) {
    co_return error_page(ErrorPageKind::ItemUnavailable);
  }
  const auto size = static_cast<std::uint64_t>(file.status.st_size);

  std::optional<std::string_view> range_value;
  if (range && is_visible_ascii_or_blank(*range)) range_value = *range;
  const RangeDecision decision = parse_range(range_value, size);
  if (std::holds_alternative<RangeUnsatisfiable>(decision)) {
    co_return empty_response(
        416, {{"Content-Range", "bytes */" + std::to_string(size)}, {"Accept-Ranges", "bytes"}});
  }

  items.count_download(item_id);

  Response response;
  response.status = 200;
  response.headers = {{"Content-Type", "application/octet-stream"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Accept-Ranges", "bytes"},
                      {"Content-Disposition", content_disposition(download_name(file.path))}};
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
  response.body = std::move(body);
  co_return response;
}

}  // namespace oxlet
