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
// carried, for a script-src directive should a policy ever be set.
std::span<const std::string_view> page_script_digests();

}  // namespace oxlet
