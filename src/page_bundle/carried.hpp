#pragma once
// The tables the page packer generates at build time: each carried file
// Brotli-compressed, and the CSP digests of the page scripts among them.

#include <cstddef>
#include <span>
#include <string_view>

namespace oxlet::carried {

struct CarriedFile {
  std::string_view path;    // relative to the page root, "/"-separated
  std::string_view brotli;  // the compressed bytes
  std::size_t size;         // the size once decompressed
};

// The files of the repository's page folder.
std::span<const CarriedFile> page_files();
std::span<const std::string_view> page_digests();
// What the build writes itself (build-info.js); empty for a build without git.
std::span<const CarriedFile> build_files();
std::span<const std::string_view> build_digests();

}  // namespace oxlet::carried
