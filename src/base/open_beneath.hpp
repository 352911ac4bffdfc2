#pragma once
// Opening names that strangers may have changed. Whoever can write inside a
// shared folder can swap a folder on the way for a symbolic link at any
// moment, so a name is looked up once, relative to a descriptor, and no link
// is followed on the way: what the checks passed is what is opened.
//
// A macOS build would put open_beneath_macos.cpp beside the Linux file:
// open_without_links is open(path, flags | O_NOFOLLOW_ANY) (macOS 11 and
// later: no link anywhere on the path), and open_beneath is
// openat(dir, relative, flags | O_NOFOLLOW_ANY). Every path handed to it is
// made of checked segments (never "..") or is canonical below the root, so
// O_NOFOLLOW_ANY alone keeps it below `dir` (macOS 15 adds O_RESOLVE_BENEATH
// for the same). ELOOP means a link was met, as on Linux.

#include <fcntl.h>

#include <expected>

#include "base/unique_fd.hpp"

namespace oxlet {

// The flags for reading a file that strangers may have put in a shared
// folder: never waits on a pipe, never makes a terminal ours.
inline constexpr int kStrangerReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Opens `path` (absolute) with `flags` (O_CLOEXEC is added) when no component
// of it, the last one included, is a symbolic link. The error is an errno
// value: ELOOP when a link was met.
std::expected<UniqueFd, int> open_without_links(const char* path, int flags);

// Opens `relative` below the open folder `dir` with `flags` (O_CLOEXEC is
// added): never above `dir`, and no symbolic link followed anywhere on the
// way, the last component included. The error is an errno value: ELOOP when
// a link was met, EXDEV when the path would leave `dir`.
std::expected<UniqueFd, int> open_beneath(int dir, const char* relative, int flags);

}  // namespace oxlet
