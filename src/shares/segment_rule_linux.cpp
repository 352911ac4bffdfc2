#include "shares/segment_rule.hpp"

namespace oxlet {

// Linux file systems hold any other name: a colon, a backslash, a control
// character, a trailing dot or space, or "aux.c" are ordinary names here.
bool is_valid_segment(std::string_view name) { return is_plain_segment(name); }

}  // namespace oxlet
