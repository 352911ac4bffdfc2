#pragma once
// The single-range forms of the HTTP Range header.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace oxlet {

struct RangeNone {
  bool operator==(const RangeNone&) const = default;
};
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct RangeUnsatisfiable {
  bool operator==(const RangeUnsatisfiable&) const = default;
};
using RangeDecision = std::variant<RangeNone, ByteRange, RangeUnsatisfiable>;

// `value` is the first Range header, nullopt when there is none.
RangeDecision parse_range(std::optional<std::string_view> value, std::uint64_t size);

// The same for a header as it arrived: one holding anything but visible
// ASCII, spaces and tabs counts as absent.
RangeDecision parse_range_header(std::optional<std::string_view> value, std::uint64_t size);

}  // namespace oxlet
