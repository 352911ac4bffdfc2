#pragma once

#include <expected>
#include <string>

namespace oxlet {

// 16 bytes of the operating system's entropy as URL-safe Base64 without
// padding: 22 characters of A-Z, a-z, 0-9, "-" and "_". The error is the
// entropy source's text.
std::expected<std::string, std::string> new_random_id();

// URL-safe Base64 without padding (RFC 4648, section 5).
std::string base64url(const unsigned char* bytes, size_t n);

}  // namespace oxlet
