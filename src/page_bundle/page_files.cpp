/*
 * Answers page requests from the carried tables and builds the policy for them. A request path is
 * first resolved to a carried name, then that file is decompressed afresh on each call. The digest
 * list and the policy are instead built once, on first use, and kept.
 */
#include "page_bundle/page_files.hpp"

#include <brotli/decode.h>

#include <utility>

#include "base/ascii.hpp"
#include "base/fault.hpp"
#include "page_bundle/carried.hpp"

namespace oxlet {

namespace {

// Page files are searched first, so they win over a build file of the same path. The result points
// into the table; null means no match.
const carried::CarriedFile* find_carried(std::string_view path) {
  for (auto table : {carried::page_files(), carried::build_files()}) {
    for (const carried::CarriedFile& f : table) {
      if (f.path == path) return &f;
    }
  }
  return nullptr;
}

std::string decompress(const carried::CarriedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a stream that is
  // longer or shorter than the table says fails the check below.
  size_t size = out.size();
  const auto result = BrotliDecoderDecompress(file.brotli.size(),
                                              reinterpret_cast<const uint8_t*>(file.brotli.data()),
                                              &size, reinterpret_cast<uint8_t*>(out.data()));
  // The bytes were compressed by our own build: failing here is a broken build.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != file.size) {
    fatal("carried page file " + std::string(file.path) + " does not decompress");
  }
  return out;
}

}  // namespace

std::string resolve_page_path(std::string_view request_path,
                              const std::function<bool(std::string_view)>& exists) {
  // Without a query or fragment the search gives npos and the whole path stays. "/docs/?v=2"
  // becomes "/docs/", then "docs" once a slash is taken off each end; "/" becomes empty and gets
  // the index.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return "index.html";
  // The exact name wins, then the page, then the folder: "docs" tries "docs", "docs.html" and
  // "docs/index.html".
  for (std::string_view suffix : {"", ".html", "/index.html"}) {
    std::string candidate = std::string(path) + std::string(suffix);
    if (exists(candidate)) return candidate;
  }
  // Returned without asking `exists`, so callers must cope with an index that is not there.
  return "index.html";
}

std::string_view page_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      // WebKit runs a module only when it is served as JavaScript.
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},
      {"xml", "application/xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  // With no slash, npos + 1 wraps to 0 and the whole path is the name. Cutting the folders off
  // first keeps a dot in a folder name from counting: "a.b/c" has no extension, while
  // "img/Logo.PNG" gives "png".
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot + 1));
    for (char& c : ext) c = ascii_lower(c);
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return type;
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> carried_page_file(std::string_view path) {
  const carried::CarriedFile* file = find_carried(path);
  if (!file) return std::nullopt;
  return decompress(*file);
}

PageFile resolve_page_file(std::string_view request_path) {
  std::string path = resolve_page_path(
      request_path, [](std::string_view candidate) { return find_carried(candidate) != nullptr; });
  // The fallback to an empty body matters only for a missing index, as other resolved names were
  // found in the tables. The content type views a string literal, so it outlives `path`.
  PageFile page{carried_page_file(path).value_or(std::string()), page_content_type(path)};
  return page;
}

std::vector<std::string_view> carried_page_paths() {
  std::vector<std::string_view> paths;
  for (auto table : {carried::page_files(), carried::build_files()}) {
    for (const carried::CarriedFile& f : table) paths.push_back(f.path);
  }
  return paths;
}

std::span<const std::string_view> page_script_digests() {
  // A static local is initialised once even with several threads calling, and the vector never
  // changes afterwards, so the returned span stays valid.
  static const std::vector<std::string_view> digests = [] {
    std::vector<std::string_view> all;
    for (auto table : {carried::page_digests(), carried::build_digests()}) {
      all.insert(all.end(), table.begin(), table.end());
    }
    return all;
  }();
  return digests;
}

// Both arguments go into the policy as they are, so neither may hold a ";", which would end the
// directive. Digests must arrive already quoted; with none, script-src is just 'self'.
std::string content_security_policy(std::string_view api_origin,
                                    std::span<const std::string_view> script_digests) {
  std::string policy = "default-src 'none'; script-src 'self'";
  for (std::string_view digest : script_digests) {
    policy += ' ';
    policy += digest;
  }
  policy += "; style-src 'self'; img-src 'self'; connect-src ";
  policy += api_origin;
  policy +=
      "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
      "frame-ancestors 'none'";
  return policy;
}

const std::string& page_policy() {
  static const std::string policy =
      content_security_policy("https://my." OXLET_SERVICE_DOMAIN, page_script_digests());
  return policy;
}

}  // namespace oxlet
