#pragma once
// Which names may be one component of a relative path inside a shared item.
// The rule is the platform's: a name its file system can hold is a name the
// listing shows, so it must also be a name a link or a selection may use.

#include <string_view>

namespace oxlet {

// True when `name` may be one component of a relative path. Never true for
// the empty name, "." and "..", or a name holding "/" or NUL; the platform
// file says what else its file system refuses.
bool is_valid_segment(std::string_view name);

// The part of the rule every platform shares.
inline bool is_plain_segment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace oxlet
