#include "file_server/content_disposition.hpp"

#include "file_server/percent_encoding.hpp"

namespace oxlet {

namespace {

// The attr-char set of RFC 5987: written as they are in filename*.
bool is_attr_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the name can stand between double quotes unchanged.
bool is_quotable(std::string_view name) {
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string content_disposition(std::string_view name) {
  std::string value = "attachment; ";
  if (is_quotable(name)) {
    value += "filename=\"";
    value += name;
    value += "\"; ";
  }
  value += "filename*=UTF-8''";
  append_percent_encoded(value, name, is_attr_char);
  return value;
}

}  // namespace oxlet
