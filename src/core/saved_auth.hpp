#pragma once
// The stored session record and the three commands that save, load and clear
// it. The token is kept in the desktop's secret store (`TokenStore`) and
// auth.json in the data directory keeps only the domain. Where no store
// answers, the token stays in auth.json (owner-only) beside the domain, and
// the app says so once on standard error; the next successful store, and
// the start of the app, move it into the store and out of the file. The
// record is not interpreted here: whether the token is still good is the
// page's business.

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

// What auth.json holds: the domain, and the token only where no store took it.
struct AuthFile {
  std::string domain;
  std::optional<std::string> authtoken;
};

// {"domain":"…","authtoken":"…"}, or {"domain":"…"} without a token: compact,
// keys in this order, no newline.
std::string serialize_auth_file(const AuthFile& file);

// One JSON object (whitespace around it allowed) with the key `domain` and at
// most once `authtoken`, both strings; other keys are ignored. The error is
// the reader's text.
std::expected<AuthFile, std::string> parse_auth_file(std::string_view text);

// The file operations on an explicit path.
std::expected<void, std::string> save_auth_file(const std::filesystem::path& file,
                                                const AuthFile& auth);
// nullopt when the file's metadata cannot be obtained (no file yet).
std::expected<std::optional<AuthFile>, std::string> load_auth_file(
    const std::filesystem::path& file);
std::expected<void, std::string> clear_auth_file(const std::filesystem::path& file);

// The record through `app`'s token store and the file at `file`.
std::expected<void, std::string> keep_saved_auth(App& app, const std::filesystem::path& file,
                                                 const SavedAuth& auth);
std::expected<std::optional<SavedAuth>, std::string> find_saved_auth(
    App& app, const std::filesystem::path& file);
std::expected<void, std::string> forget_saved_auth(App& app, const std::filesystem::path& file);
// A token that auth.json still holds (from an earlier version, or kept there
// when no store answered) goes to the store and leaves the file; where the
// store fails it stays.
void move_token_to_store(App& app, const std::filesystem::path& file);

// At start-up, before any command: move_token_to_store on the in-order thread.
void move_saved_token_at_startup(App& app);

// The commands, run in order on the in-order thread.
CommandResult save_authtoken(App& app, const Args& args);
CommandResult load_authtoken(App& app, const Args& args);
CommandResult clear_authtoken(App& app, const Args& args);

}  // namespace oxlet
