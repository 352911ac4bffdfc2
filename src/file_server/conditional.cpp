#include "file_server/conditional.hpp"

#include <ctime>
#include <utility>

#include "file_server/http_head.hpp"
#include "file_server/validators.hpp"

namespace oxlet {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The opaque part of an entity tag, its quotes included, without W/.
std::string_view opaque_tag(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

bool if_none_match_names(std::string_view value, std::string_view etag) {
  std::size_t at = 0;
  auto skip_blanks = [&] {
    while (at < value.size() && is_blank(value[at])) ++at;
  };
  skip_blanks();
  if (value.substr(at, 1) == "*") {
    ++at;
    skip_blanks();
    return at == value.size();
  }
  const std::string_view wanted = opaque_tag(etag);
  bool named = false;
  bool any = false;
  // #entity-tag: empty elements between commas are allowed, as in any list.
  while (at < value.size()) {
    if (value[at] == ',') {
      ++at;
      skip_blanks();
      continue;
    }
    const std::size_t start = at;
    if (value.substr(at, 2) == "W/") at += 2;
    if (at >= value.size() || value[at] != '"') return false;
    const std::size_t close = value.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    for (std::size_t i = at + 1; i < close; ++i) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c < 0x21 || c == 0x7F) return false;  // etagc: visible or obs-text
    }
    at = close + 1;
    any = true;
    if (opaque_tag(value.substr(start, at - start)) == wanted) named = true;
    skip_blanks();
    if (at < value.size() && value[at] != ',') return false;
  }
  return any && named;
}

bool is_not_modified(const Preconditions& conditions, std::string_view etag,
                     std::optional<std::time_t> last_modified) {
  if (conditions.if_none_match) return if_none_match_names(*conditions.if_none_match, etag);
  if (!conditions.if_modified_since || !last_modified) return false;
  const std::optional<std::time_t> since = parse_http_date(*conditions.if_modified_since);
  // A date still to come is no date the client was given: a file changed
  // before it would pass for unchanged.
  return since && *since <= std::time(nullptr) && *last_modified <= *since;
}

Response not_modified(std::string etag, std::optional<std::time_t> last_modified) {
  Response response;
  response.status = 304;
  response.headers.emplace_back("ETag", std::move(etag));
  if (last_modified) response.headers.emplace_back("Last-Modified", http_date(*last_modified));
  response.headers.emplace_back(kCacheControl, kRevalidate);
  return response;
}

}  // namespace oxlet
