#pragma once

#include <cstdint>
#include <string>

#include "shares/folder.hpp"

namespace oxlet {

// The size column text of an exact byte count: "1023 Б", "1.5 КБ", "12 КБ",
// "1024 ГБ". One decimal below 10 units, none from 10 up; rounded to the
// nearest, ties to even.
std::string size_text(std::uint64_t exact_bytes);

// A complete walk is an exact count; a cut-short one reads "≥ {size}", or
// "много" when it counted nothing.
std::string size_text(const WalkResult& walk);

}  // namespace oxlet
