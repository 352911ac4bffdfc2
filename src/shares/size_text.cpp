#include "shares/size_text.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace oxlet {

namespace {

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// Rounds quotient + remainder/divisor to the nearest integer, ties to even.
std::uint64_t round_half_even(std::uint64_t quotient, std::uint64_t remainder,
                              std::uint64_t divisor) {
  const std::uint64_t twice = 2 * remainder;
  if (twice > divisor || (twice == divisor && quotient % 2 == 1)) return quotient + 1;
  return quotient;
}

}  // namespace

std::string size_text(std::uint64_t exact_bytes) {
  std::string out;
  out.reserve(16);
  if (exact_bytes < 1024) {
    append_number(out, exact_bytes);
    out += " Б";
    return out;
  }

  constexpr std::array<std::string_view, 3> kUnits = {"КБ", "МБ", "ГБ"};
  size_t unit = 0;
  std::uint64_t divisor = 1024;
  while (unit + 1 < kUnits.size() && exact_bytes / divisor >= 1024) {
    divisor *= 1024;
    ++unit;
  }

  // Integer arithmetic throughout: a double would misround ties and huge counts.
  // The choice of decimals looks at the value before rounding.
  const std::uint64_t whole = exact_bytes / divisor;
  if (whole >= 10) {
    append_number(out, round_half_even(whole, exact_bytes % divisor, divisor));
  } else {
    // Below 10 units, so ten times the count stays far from overflow.
    const std::uint64_t scaled = exact_bytes * 10;
    const std::uint64_t tenths = round_half_even(scaled / divisor, scaled % divisor, divisor);
    append_number(out, tenths / 10);
    out += '.';
    append_number(out, tenths % 10);
  }
  out += ' ';
  out += kUnits[unit];
  return out;
}

std::string size_text(const WalkResult& walk) {
  if (walk.complete) return size_text(walk.total);
  if (walk.total == 0) return "много";
  return "≥ " + size_text(walk.total);
}

}  // namespace oxlet
