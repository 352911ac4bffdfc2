#pragma once
// What the build does to the page files before the program carries them:
// writes the configured service domain into main.js, digests the page
// scripts, compresses every file and emits the C++ tables that hold them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxlet {

// main.js with its `const SERVER_DOMAIN = "<committed>";` literal replaced by
// `domain`, JSON-encoded. Unchanged when `domain` is the committed one; fails
// with a message for the build log when that line is not there exactly once or
// `domain` cannot be encoded.
std::expected<std::string, std::string> set_server_domain(std::string main_js,
                                                          std::string_view committed,
                                                          std::string_view domain);

// The CSP source of `bytes`: 'sha256-' and the Base64 SHA-256 digest, quoted.
std::string csp_sha256_source(std::string_view bytes);

// A page script is a module file at the page root.
bool is_page_script(std::string_view path);

std::optional<std::string> brotli_compress(std::string_view bytes);

struct PackedFile {
  std::string path;   // relative to the page root, "/"-separated
  std::string bytes;  // as carried, before compression
};

// The C++ source defining carried::<table>_files() and carried::<table>_digests().
std::expected<std::string, std::string> carried_source(std::string_view table,
                                                       const std::vector<PackedFile>& files);

}  // namespace oxlet
