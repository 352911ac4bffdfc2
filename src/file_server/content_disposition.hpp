#pragma once

#include <string>
#include <string_view>

namespace oxlet {

// The Content-Disposition value of a download named `name` (UTF-8 bytes):
// attachment with filename="…" when the name is plain printable ASCII, and
// always filename*=UTF-8''<percent-encoded name>.
std::string content_disposition(std::string_view name);

}  // namespace oxlet
