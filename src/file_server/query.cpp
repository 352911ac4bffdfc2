#include "file_server/query.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace oxlet {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `+` becomes a space and %XX its byte; a `%` not followed by two hex digits is
// kept as it is, as the usual form decoders do. The result is raw bytes.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    if (c == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Calls `on_pair(raw key, raw value)` for every non-empty `&`-separated piece,
// split at its first `=`; a piece without `=` has an empty value. Stops early
// when `on_pair` returns false.
template <class OnPair>
void for_each_pair(std::string_view query, OnPair on_pair) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!on_pair(key, value)) return;
  }
}

}  // namespace

std::expected<FilesQuery, PlainRefusal> decode_files_query(std::string_view raw_query) {
  FilesQuery query;
  std::optional<PlainRefusal> refused;
  for_each_pair(raw_query, [&](std::string_view raw_key, std::string_view raw_value) {
    // The decoded key is compared byte for byte: a key with bytes that are not
    // UTF-8, or with any byte beyond the three ASCII names, is simply another
    // key and ignored, as the lossy conversion could never turn it into one.
    const std::string key = form_decode(raw_key);
    std::optional<std::string>* slot = nullptr;
    if (key == "id") {
      slot = &query.id;
    } else if (key == "path") {
      slot = &query.path;
    } else if (key == "zip") {
      slot = &query.zip;
    } else {
      return true;
    }
    if (slot->has_value()) {
      refused = refusal::bad_query("duplicate field `" + key + "`");
      return false;
    }
    *slot = to_valid_utf8(form_decode(raw_value));
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  return query;
}

std::expected<std::vector<std::string>, PlainRefusal> decode_selection(std::string_view raw_query) {
  std::vector<std::string> selected;
  std::optional<PlainRefusal> refused;
  for_each_pair(raw_query, [&](std::string_view raw_key, std::string_view raw_value) {
    // Only the key as written counts: se%6C is not "sel" here.
    if (raw_key != "sel") return true;
    std::string value = form_decode(raw_value);
    if (!is_valid_utf8(value)) {
      refused = refusal::selection_not_utf8();
      return false;
    }
    if (value.empty()) return true;
    if (selected.size() == kMaxSelected) {
      refused = refusal::too_many_selected();
      return false;
    }
    selected.push_back(std::move(value));
    return true;
  });
  if (refused) return std::unexpected(std::move(*refused));
  return selected;
}

}  // namespace oxlet
