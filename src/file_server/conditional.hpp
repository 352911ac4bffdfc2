#pragma once
// Conditional GET and HEAD: a client that keeps a copy of a file or an
// archive asks again with the validators it was given, and gets 304 without
// a body while its copy is current. The answers a browser may keep carry
// Cache-Control: no-cache, so it always asks before it uses its copy.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "file_server/response.hpp"

namespace oxlet {

// The preconditions of a GET or HEAD as received.
struct Preconditions {
  // Every If-None-Match field, joined into one list with ", ".
  std::optional<std::string> if_none_match;
  // The If-Modified-Since field; absent when it came more than once.
  std::optional<std::string> if_modified_since;
};

// The header that makes a cache ask before it reuses what it keeps.
inline constexpr std::string_view kCacheControl = "Cache-Control";
inline constexpr std::string_view kRevalidate = "no-cache";

// Whether an If-None-Match value names the representation tagged `etag`:
// "*" names any, else a list of entity tags names it when one of them equals
// `etag` by weak comparison (the opaque tags alike, W/ on either side
// ignored). A value that is not such a list names nothing.
bool if_none_match_names(std::string_view if_none_match, std::string_view etag);

// Whether a GET or HEAD with `conditions` is answered 304 for the
// representation tagged `etag`, last modified at `last_modified` when known
// (HTTP semantics, section 13.2.2): If-None-Match, when present, decides
// alone; otherwise If-Modified-Since holds when it is a valid HTTP date no
// earlier than the modification time and not in the future. A date that
// cannot be read, or is in the future, is ignored.
bool is_not_modified(const Preconditions& conditions, std::string_view etag,
                     std::optional<std::time_t> last_modified);

// The 304 answer: the validators and Cache-Control, no body and no
// Content-Length.
Response not_modified(std::string etag, std::optional<std::time_t> last_modified);

}  // namespace oxlet
