#pragma once
// The page the window shows, carried inside the program: requests for its
// files and the bytes and content type that answer them.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxlet {

struct PageFile {
  std::string body;
  std::string_view content_type;
};

// The file that answers a request path, decompressed. Never fails: a path that
// names nothing carried gets index.html (an empty body only when the build
// carried no index.html at all).
PageFile resolve_page_file(std::string_view request_path);

// The carried file (as the packer names it, e.g. "assets/logo-white.png") that
// answers `request_path`, given which files exist.
std::string resolve_page_path(std::string_view request_path,
                              const std::function<bool(std::string_view)>& exists);

// The content type for a file name, by its extension.
std::string_view page_content_type(std::string_view path);

// The decompressed bytes of one carried file, if it is carried.
std::optional<std::string> carried_page_file(std::string_view path);
// Every carried file, page folder first, then what the build wrote.
std::vector<std::string_view> carried_page_paths();

// The CSP sources ('sha256-' + Base64, single-quoted) of the page scripts as
// carried, for the script-src directive of page_policy().
std::span<const std::string_view> page_script_digests();

// The Content-Security-Policy that every carried file is served with: scripts
// only from the page's own files (its origin and the digests of the scripts
// it carries), styles and images only its own, connections only to
// `api_origin`, no objects, no base URI, no forms, no frames, no embedding.
std::string content_security_policy(std::string_view api_origin,
                                    std::span<const std::string_view> script_digests);

// content_security_policy for this build: the service's API origin
// ("https://my." + the service domain) and page_script_digests().
const std::string& page_policy();

}  // namespace oxlet
