/*
 * Lower-cases text in one pass. ASCII bytes take a short path; longer sequences are decoded,
 * mapped by the C library under a locale of their own and encoded again, so a character may change
 * its byte length. sequence_at has checked each sequence by then, so the decoding needs no tests.
 */
#include "base/utf8_lower.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/ascii.hpp"
#include "base/fault.hpp"
#include "base/utf8.hpp"

namespace oxlet {

namespace {

// glibc's built-in C.UTF-8 carries the Unicode case tables; a locale object
// of our own leaves the process's locale alone.
locale_t unicode_ctype() {
  // Made once, on first use, and never freed; later calls share it.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (!l) fatal("the C.UTF-8 locale is missing");
    return l;
  }();
  return loc;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string utf8_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = utf8_detail::sequence_at(s, i, &bad);
    // `bad` is at least 1 here, so the loop moves on.
    if (len == 0) {
      out.append(s.substr(i, bad));
      i += bad;
      continue;
    }
    // Keeps the lead byte's payload bits. In hex, for D0 94: len is 2, D0 & 1F = 10, and the
    // second byte adds 14 to make 414, which maps to 434 and is written as D0 B4.
    char32_t cp = c & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), unicode_ctype())));
    i += len;
  }
  return out;
}

}  // namespace oxlet
