#pragma once

#include <string>
#include <string_view>

namespace oxlet {

// `s` in lower case by Unicode's simple case mapping, character by
// character; bytes that are not UTF-8 are kept as they are.
std::string utf8_lower(std::string_view s);

}  // namespace oxlet
