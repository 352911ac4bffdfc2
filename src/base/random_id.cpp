/*
 * Fills 16 bytes from getrandom and spells them in an alphabet that URLs take unescaped. Every
 * three bytes become four characters of six bits; a shorter tail gets only the characters it
 * needs.
 */
#include "base/random_id.hpp"

#include <sys/random.h>

#include <cerrno>

#include "base/os_error.hpp"

namespace oxlet {

std::string base64url(const unsigned char* bytes, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up: 16 bytes give (64 + 2) / 3 = 22 characters.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // After five full groups, the last byte of a 16-byte id lands here: two characters, the second
  // filled up with four zero bits.
  if (n - i == 1) {
    unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> new_random_id() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  return base64url(bytes, sizeof bytes);
}

}  // namespace oxlet
