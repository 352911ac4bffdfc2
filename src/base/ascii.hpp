#pragma once
// ASCII-only case rules, for protocol words and program output. Bytes outside
// A-Z, UTF-8 included, compare as they are.

#include <cstddef>
#include <string_view>

namespace oxlet {

// A-Z to a-z; every other byte, UTF-8 included, unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Equal but for the case of ASCII letters.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// `text` holds `lower_word` (written in lower case) in any ASCII case.
constexpr bool contains_ascii_ignoring_case(std::string_view text, std::string_view lower_word) {
  for (std::size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
    if (iequals_ascii(text.substr(i, lower_word.size()), lower_word)) return true;
  }
  return false;
}

}  // namespace oxlet
