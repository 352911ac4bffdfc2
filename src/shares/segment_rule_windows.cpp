#include <array>

#include "base/utf8_lower.hpp"
#include "shares/segment_rule.hpp"

namespace oxlet {

namespace {

constexpr std::array<std::string_view, 4> kDeviceNames = {"con", "prn", "aux", "nul"};

// Names the system takes for devices, whatever follows their first ".".
bool is_device_name(std::string_view stem) {
  const std::string lower = utf8_lower(stem);
  for (auto device : kDeviceNames) {
    if (lower == device) return true;
  }
  if (lower.size() == 4 && lower[3] >= '1' && lower[3] <= '9') {
    const std::string_view prefix = std::string_view(lower).substr(0, 3);
    return prefix == "com" || prefix == "lpt";
  }
  return false;
}

}  // namespace

// Windows file systems also refuse ":", "\", control characters, a trailing
// space or "." and the device names.
bool is_valid_segment(std::string_view name) {
  if (!is_plain_segment(name)) return false;
  for (char c : name) {
    if (c == ':' || c == '\\' || static_cast<unsigned char>(c) < 32) return false;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_device_name(name.substr(0, name.find('.')));
}

}  // namespace oxlet
