#pragma once
// Relative paths inside a shared item: entry names joined by "/", never the
// file system's own notation. The shares and file server code take them
// apart and put them together only through these. The ZIP writer, in the
// archive layer below this one, cuts a record's path at its last "/" itself:
// the scan built that path here, of named pieces only. A
// std::filesystem::path is taken apart by its own iterators, not by these.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxlet {

// Every piece between the slashes, empty ones included: "a//b/" gives "a",
// "", "b", "".
std::vector<std::string_view> split_relative(std::string_view relative);

// The pieces that name something, in order: empty pieces and "." are left
// out, so "/a//./b/" gives "a", "b".
std::vector<std::string_view> named_segments(std::string_view relative);

// `name` inside the folder at `parent`; just `name` when `parent` is empty.
std::string join_relative(std::string_view parent, std::string_view name);

// The part before the last "/"; empty when there is none.
std::string_view parent_relative(std::string_view relative);

// The pieces of `relative` ("/"-separated) joined by "/", empty and "."
// pieces left out: the path below a root that it names. None when a piece is
// not a valid segment.
std::optional<std::string> join_segments(std::string_view relative);

}  // namespace oxlet
