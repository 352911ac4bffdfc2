#pragma once

#include <string>
#include <system_error>

namespace oxlet {

// The operating system's own description of an errno value, passed to the page
// unchanged as the error text of a command.
inline std::string os_error_text(int err) { return std::system_category().message(err); }

}  // namespace oxlet
