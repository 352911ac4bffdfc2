#pragma once
// Decoding the query string of /files: the three keys of FilesQuery, and the
// selection taken from the raw repeated `sel` key.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxlet {

struct FilesQuery {
  std::optional<std::string> id;
  std::optional<std::string> path;
  std::optional<std::string> zip;
};

// application/x-www-form-urlencoded; `+` is a space, percent escapes are
// decoded, bytes that are not UTF-8 become U+FFFD. Keys other than id, path
// and zip are ignored; a decoded key is compared byte for byte, so one that
// is not UTF-8 or holds any further byte (a NUL, a space) is just another key.
// A repeated key fails with the whole plain-text body:
// "Failed to deserialize query string: duplicate field `id`".
// `raw_query` is the request target's text after "?", still encoded.
std::expected<FilesQuery, std::string> decode_files_query(std::string_view raw_query);

// The non-empty values of the raw key "sel" in query order, at most
// kMaxSelected of them. The error is the refusal's message: the encoding
// error or the "more than 200" one.
std::expected<std::vector<std::string>, std::string> decode_selection(std::string_view raw_query);

}  // namespace oxlet
