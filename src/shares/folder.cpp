#include "shares/folder.hpp"

#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "shares/hidden_flag.hpp"
#include "shares/relative_path.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kHiddenNames = {
    "desktop.ini",  "thumbs.db",    "ehthumbs.db",
    "iconcache.db", "$recycle.bin", "system volume information"};

// Whether `name` in lower case equals the ASCII text `lower`. Besides ASCII
// letters, only the Kelvin sign (U+212A) has an ASCII lower case ("k").
bool lower_equals(std::string_view name, std::string_view lower) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  size_t i = 0;
  for (char want : lower) {
    if (i == name.size()) return false;
    if (name.substr(i, kKelvin.size()) == kKelvin) {
      if (want != 'k') return false;
      i += kKelvin.size();
      continue;
    }
    if (ascii_lower(name[i]) != want) return false;
    ++i;
  }
  return i == name.size();
}

// The last component of the file system path `p` as written, trailing
// separators ignored; no copy. (A file system path, not a relative path of
// relative_path.hpp: several separators in a row are one here.)
std::string_view last_name(const fs::path& p) {
  std::string_view s = p.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

}  // namespace

bool is_hidden_entry(const fs::path& path) {
  const std::string_view name = last_name(path);
  const bool plain = !name.empty() && name != "." && name != "..";
  if (plain && is_valid_utf8(name)) {
    if (name.front() == '.') return true;
    for (auto hidden : kHiddenNames) {
      if (lower_equals(name, hidden)) return true;
    }
  }
  return has_hidden_flag(path);
}

std::optional<std::string> below_root(const fs::path& root, const fs::path& canonical) {
  auto below = canonical.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator of root
    if (below == canonical.end() || below->native() != part.native()) return std::nullopt;
    ++below;
  }
  std::string relative;
  for (; below != canonical.end(); ++below) {
    if (!below->empty()) relative = join_relative(relative, below->native());
  }
  return relative;
}

bool hidden_on_the_way(const fs::path& root, std::string_view relative) {
  fs::path step = root;
  for (std::string_view piece : named_segments(relative)) {
    step /= piece;
    if (is_hidden_entry(step)) return true;
  }
  return false;
}

std::optional<fs::path> resolve_within(const fs::path& root, std::string_view relative) {
  std::optional<std::string> pieces = join_segments(relative);
  if (!pieces) return std::nullopt;
  const fs::path joined = pieces->empty() ? root : root / *pieces;

  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::nullopt;

  std::optional<std::string> below = below_root(root, canonical);
  if (!below || hidden_on_the_way(root, *below)) return std::nullopt;
  return canonical;
}

}  // namespace oxlet
