// parse_range on arbitrary header values and sizes: ranges lie inside the
// file, whether the header is honoured at all does not depend on the size,
// and anything not starting with "bytes=" is ignored.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <variant>

#include "check.hpp"
#include "file_server/range.hpp"

namespace {

using oxlet::ByteRange;
using oxlet::RangeNone;
using oxlet::RangeUnsatisfiable;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

void check_decision(const oxlet::RangeDecision& d, std::uint64_t size) {
  if (const auto* r = std::get_if<ByteRange>(&d)) {
    FUZZ_CHECK(r->first <= r->last);
    FUZZ_CHECK(r->last < size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the file size: small, empty, the largest, or the
  // next eight bytes.
  std::uint64_t file_size = 0;
  std::size_t used = 1;
  switch (data[0] % 4) {
    case 0:
      file_size = 10;
      break;
    case 1:
      file_size = 0;
      break;
    case 2:
      file_size = kMax;
      break;
    default:
      if (size < 9) return 0;
      std::memcpy(&file_size, data + 1, 8);
      used = 9;
      break;
  }
  const std::string_view value(reinterpret_cast<const char*>(data + used), size - used);

  const auto decision = oxlet::parse_range(value, file_size);
  check_decision(decision, file_size);

  if (!value.starts_with("bytes=") || value.find(',') != std::string_view::npos) {
    FUZZ_CHECK(std::holds_alternative<RangeNone>(decision));
  }

  // Only the syntax decides between "none" and the rest.
  for (std::uint64_t other : {std::uint64_t{0}, std::uint64_t{1}, file_size + 1, kMax}) {
    const auto d = oxlet::parse_range(value, other);
    check_decision(d, other);
    FUZZ_CHECK(std::holds_alternative<RangeNone>(d) == std::holds_alternative<RangeNone>(decision));
    // A range that fits a file fits every larger one.
    if (other >= file_size && std::holds_alternative<ByteRange>(decision)) {
      FUZZ_CHECK(std::holds_alternative<ByteRange>(d));
    }
  }
  FUZZ_CHECK(std::holds_alternative<RangeNone>(oxlet::parse_range(std::nullopt, file_size)));
  return 0;
}
