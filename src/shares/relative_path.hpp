#pragma once
// Relative paths inside a shared item: entry names joined by "/", never the
// file system's own notation. Every place that takes one apart or builds one
// does it here.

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

}  // namespace oxlet
