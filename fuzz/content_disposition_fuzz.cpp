// content_disposition on arbitrary names: the value is printable ASCII (so no
// CR or LF), filename* decodes back to the name, and the quoted filename is
// there exactly when the name can stand in quotes unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "file_server/content_disposition.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the header writes
}

bool is_attr_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string value = oxlet::content_disposition(name);

  for (char c : value) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);

  // The encoded name is last and holds no quote character, so the final
  // "UTF-8''" starts it even when the plain name contains that text.
  constexpr std::string_view kStar = "filename*=UTF-8''";
  const auto star = value.rfind(kStar);
  FUZZ_CHECK(star != std::string::npos);
  const std::string_view encoded = std::string_view(value).substr(star + kStar.size());
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      FUZZ_CHECK(i + 2 < encoded.size());
      const int hi = hex_digit(encoded[i + 1]);
      const int lo = hex_digit(encoded[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      decoded += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      FUZZ_CHECK(is_attr_char(encoded[i]));
      decoded += encoded[i];
    }
  }
  FUZZ_CHECK(decoded == name);

  bool quotable = true;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') quotable = false;
  }
  const std::string head = quotable ? "attachment; filename=\"" + std::string(name) + "\"; "
                                    : std::string("attachment; ");
  FUZZ_CHECK(star == head.size());
  FUZZ_CHECK(value.compare(0, head.size(), head) == 0);
  return 0;
}
