#pragma once
// Decoding the query string of /files: the three keys of FilesQuery, and the
// selection taken from the raw repeated `sel` key.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_server/refusal.hpp"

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
// A repeated key is refused with refusal::bad_query, whose body reads e.g.
// "Failed to deserialize query string: duplicate field `id`".
// `raw_query` is the request target's text after "?", still encoded.
std::expected<FilesQuery, PlainRefusal> decode_files_query(std::string_view raw_query);

// The non-empty values of the raw key "sel" in query order, at most
// kMaxSelected of them; or the refusal of the first value that is not UTF-8
// or goes past that limit.
std::expected<std::vector<std::string>, PlainRefusal> decode_selection(std::string_view raw_query);

}  // namespace oxlet
