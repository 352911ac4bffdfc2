#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace oxlet {

// The per-user data directory named after the application identifier, which
// holds auth.json and the frpc configuration files. It is not created here.
//   Linux: $XDG_DATA_HOME/{id} when XDG_DATA_HOME is absolute, else
//          {home}/.local/share/{id}
//   macOS: {home}/Library/Application Support/{id}
// where {home} is HOME when set and non-empty, else the user database entry.
std::expected<std::filesystem::path, std::string> data_dir();

// The home directory as above, or the resolver's error text.
std::expected<std::filesystem::path, std::string> home_dir();

}  // namespace oxlet
