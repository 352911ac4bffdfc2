#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oxlet {

// True when `s` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
namespace utf8_detail {

// Length of the well-formed sequence at s[i], or 0 when there is none; then
// `*bad` is the length of the maximal ill-formed subpart to replace (at least 1).
constexpr size_t sequence_at(std::string_view s, size_t i, size_t* bad) noexcept {
  const size_t n = s.size();
  const auto c = static_cast<std::uint8_t>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= n) {
      *bad = k;
      return 0;
    }
    const auto ck = static_cast<std::uint8_t>(s[i + k]);
    const bool ok = k == 1 ? (ck >= lo && ck <= hi) : (ck >= 0x80 && ck <= 0xBF);
    if (!ok) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace utf8_detail

constexpr bool is_valid_utf8(std::string_view s) noexcept {
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    size_t len = utf8_detail::sequence_at(s, i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// `s` with every maximal ill-formed subsequence replaced by U+FFFD, the
// common "lossy" decoding.
inline std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    size_t len = utf8_detail::sequence_at(s, i, &bad);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

}  // namespace oxlet
