#include "file_server/percent_encoding.hpp"

#include "shares/relative_path.hpp"

namespace oxlet {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

void append_percent_encoded(std::string& out, std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

std::string percent_encode_component(std::string_view text) {
  std::string out;
  append_percent_encoded(out, text, is_unreserved);
  return out;
}

std::string encode_path(std::string_view rel) {
  std::string out;
  out.reserve(rel.size());
  bool first = true;
  for (std::string_view segment : split_relative(rel)) {
    if (!first) out += '/';
    first = false;
    append_percent_encoded(out, segment, is_unreserved);
  }
  return out;
}

}  // namespace oxlet
