#pragma once
// The stored session record (auth.json in the data directory) and the three
// commands that save, load and clear it. The record is not interpreted here:
// whether the token is still good is the page's business.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"

namespace oxlet {

struct SavedAuth {
  std::string domain;
  std::string authtoken;
};

// {"domain":"…","authtoken":"…"}: compact, keys in this order, no newline.
std::string serialize_saved_auth(const SavedAuth& auth);

// One JSON object (whitespace around it allowed) with both keys exactly once,
// both strings; other keys are ignored. The error is the reader's text.
std::expected<SavedAuth, std::string> parse_saved_auth(std::string_view text);

// The record's file operations on an explicit path.
std::expected<void, std::string> save_auth_file(const std::filesystem::path& file,
                                                const SavedAuth& auth);
// nullopt when the file's metadata cannot be obtained (no file yet).
std::expected<std::optional<SavedAuth>, std::string> load_auth_file(
    const std::filesystem::path& file);
std::expected<void, std::string> clear_auth_file(const std::filesystem::path& file);

// The commands.
CommandResult save_authtoken(App& app, const Args& args);
CommandResult load_authtoken(App& app, const Args& args);
CommandResult clear_authtoken(App& app, const Args& args);

}  // namespace oxlet
