#include "shares/hidden_flag.hpp"

namespace oxlet {

// Linux file systems carry no hidden flag; only the name rules apply there.
bool has_hidden_flag(const std::filesystem::path&) noexcept { return false; }

}  // namespace oxlet
