#pragma once
// Percent-encoding, for links in the pages and for file names in headers.

#include <string>
#include <string_view>

namespace oxlet {

// `text` with every byte that `keep` refuses written as "%XX" (upper-case
// hex), appended to `out`.
void append_percent_encoded(std::string& out, std::string_view text, bool (*keep)(unsigned char));

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" becomes "%XX"
// (upper-case hex).
std::string percent_encode_component(std::string_view text);

// `rel` with each "/"-separated segment encoded; empty segments stay empty.
std::string encode_path(std::string_view rel);

}  // namespace oxlet
