#pragma once

namespace oxlet {

// A-Z to a-z; every other byte, UTF-8 included, unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace oxlet
