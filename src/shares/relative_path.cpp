/*
 * Takes "/"-separated text apart and joins it again, purely as text. The splitting functions
 * return views into the caller's text, which must outlive them; the joining ones return new
 * strings.
 */
#include "shares/relative_path.hpp"

#include "shares/segment_rule.hpp"

namespace oxlet {

std::vector<std::string_view> split_relative(std::string_view relative) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto slash = relative.find('/');
    pieces.push_back(relative.substr(0, slash));
    // The last piece has no slash after it, so substr(0, npos) has just taken the whole rest; ""
    // therefore gives one empty piece, not none.
    if (slash == std::string_view::npos) return pieces;
    relative.remove_prefix(slash + 1);
  }
}

std::vector<std::string_view> named_segments(std::string_view relative) {
  std::vector<std::string_view> named;
  for (std::string_view piece : split_relative(relative)) {
    if (!piece.empty() && piece != ".") named.push_back(piece);
  }
  return named;
}

std::string join_relative(std::string_view parent, std::string_view name) {
  std::string joined;
  joined.reserve(parent.size() + 1 + name.size());
  if (!parent.empty()) joined.append(parent).append("/");
  return joined.append(name);
}

std::string_view parent_relative(std::string_view relative) {
  const auto slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::optional<std::string> join_segments(std::string_view relative) {
  std::string joined;
  for (std::string_view piece : named_segments(relative)) {
    // named_segments lets ".." through, so "a/../b" fails here as a whole, while "" or "./" gives
    // "", the root.
    if (!is_valid_segment(piece)) return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += piece;
  }
  return joined;
}

}  // namespace oxlet
