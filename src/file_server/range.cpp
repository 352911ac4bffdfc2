#include "file_server/range.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "file_server/content_disposition.hpp"
#include "file_server/http_head.hpp"
#include "file_server/validators.hpp"

namespace oxlet {

namespace {

// UTF-8 encodings of the non-ASCII characters with the Unicode White_Space
// property. Matching whole encodings at either end is safe: on bytes that are
// not UTF-8 the remainder is never a number anyway.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character that `s` starts with, 0 if none.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (auto space : kWideSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

// Length of the white-space character that `s` ends with, 0 if none.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (auto space : kWideSpaces) {
    if (s.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (const std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (const std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// One or more decimal digits after an optional `+`, fitting in 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

RangeDecision parse_range(std::optional<std::string_view> value, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!value || value->size() <= 5 || !value->starts_with(kPrefix)) return RangeNone{};
  const std::string_view range_set = value->substr(kPrefix.size());
  if (range_set.find(',') != std::string_view::npos) return RangeNone{};
  const auto dash = range_set.find('-');
  if (dash == std::string_view::npos) return RangeNone{};
  const std::string_view first_text = trim(range_set.substr(0, dash));
  const std::string_view last_text = trim(range_set.substr(dash + 1));

  if (!first_text.empty()) {
    const auto first = parse_number(first_text);
    if (!first) return RangeNone{};
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
      last = parse_number(last_text);
      if (!last || *last < *first) return RangeNone{};
    }
    // Checked before `size - 1` is formed, which an empty file would wrap.
    if (*first >= size) return RangeUnsatisfiable{};
    return ByteRange{*first, last ? std::min(*last, size - 1) : size - 1};
  }

  if (last_text.empty()) return RangeNone{};
  const auto suffix = parse_number(last_text);
  if (!suffix) return RangeNone{};
  if (size == 0 || *suffix == 0) return RangeUnsatisfiable{};
  return ByteRange{size - std::min(*suffix, size), size - 1};
}

RangeDecision parse_range_header(std::optional<std::string_view> value, std::uint64_t size) {
  if (value && std::ranges::any_of(*value, [](char c) {
        return c != ' ' && c != '\t' && (c < 0x21 || c > 0x7E);
      })) {
    value.reset();
  }
  return parse_range(value, size);
}

RangedAnswer ranged_answer(const DownloadAsk& ask, const Download& download) {
  std::optional<std::string_view> range;
  if (ask.range &&
      (!ask.if_range || if_range_matches(*ask.if_range, download.etag, download.last_modified))) {
    range = *ask.range;
  }
  const RangeDecision decision = parse_range_header(range, download.length);
  const std::string total = std::to_string(download.length);
  RangedAnswer answer;
  if (std::holds_alternative<RangeUnsatisfiable>(decision)) {
    answer.response =
        empty_response(416, {{"Content-Range", "bytes */" + total}, {"Accept-Ranges", "bytes"}});
    return answer;
  }

  Response& response = answer.response;
  response.status = 200;
  response.headers = {{"Content-Type", std::string(download.content_type)},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Accept-Ranges", "bytes"},
                      {"Content-Disposition", content_disposition(download.name)},
                      {"ETag", std::string(download.etag)}};
  if (download.last_modified) {
    response.headers.emplace_back("Last-Modified", http_date(*download.last_modified));
  }
  response.headers.emplace_back(kCacheControl, kRevalidate);
  answer.length = download.length;
  if (const auto* byte_range = std::get_if<ByteRange>(&decision)) {
    response.status = 206;
    answer.first = byte_range->first;
    answer.length = byte_range->last - byte_range->first + 1;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(byte_range->first) +
                                                       "-" + std::to_string(byte_range->last) +
                                                       "/" + total);
  }
  response.headers.emplace_back("Content-Length", std::to_string(answer.length));
  answer.holds_last_byte = answer.first + answer.length == download.length;
  return answer;
}

}  // namespace oxlet
