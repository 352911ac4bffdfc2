// decode_files_query on arbitrary query strings: the values are UTF-8, the
// only error is a repeated key, and re-encoded values decode to themselves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "check.hpp"
#include "file_server/query.hpp"

namespace {

using oxlet::FilesQuery;

void append_key(std::string& query, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  if (!query.empty()) query += '&';
  query += key;
  query += '=';
  query += oxlet::fuzz::percent_encode_all(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto query = oxlet::decode_files_query(raw);
  if (!query) {
    const std::string& e = query.error().message;
    FUZZ_CHECK(e == "Failed to deserialize query string: duplicate field `id`" ||
               e == "Failed to deserialize query string: duplicate field `path`" ||
               e == "Failed to deserialize query string: duplicate field `zip`");
    return 0;
  }

  for (const auto* value : {&query->id, &query->path, &query->zip}) {
    if (!*value) continue;
    FUZZ_CHECK(oxlet::is_valid_utf8(**value));
    // One byte of input gives at most one U+FFFD of three bytes.
    FUZZ_CHECK((*value)->size() <= 3 * raw.size());
  }

  std::string again;
  append_key(again, "id", query->id);
  append_key(again, "p%61th", query->path);
  append_key(again, "zip", query->zip);
  // Keys that are none of the three, repeated, change nothing.
  again += "&sel=a&sel=a&ids=x&ids=y";
  const auto reread = oxlet::decode_files_query(again);
  FUZZ_CHECK(reread.has_value());
  FUZZ_CHECK(reread->id == query->id);
  FUZZ_CHECK(reread->path == query->path);
  FUZZ_CHECK(reread->zip == query->zip);
  return 0;
}
