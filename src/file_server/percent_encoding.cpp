#include "file_server/percent_encoding.hpp"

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
  while (true) {
    const auto slash = rel.find('/');
    append_percent_encoded(out, rel.substr(0, slash), is_unreserved);
    if (slash == std::string_view::npos) break;
    out += '/';
    rel.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace oxlet
