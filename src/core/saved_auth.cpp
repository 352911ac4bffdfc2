#include "core/saved_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include "base/json.hpp"

#include "base/data_dir.hpp"
#include "base/os_error.hpp"
#include "base/private_file.hpp"
#include "base/utf8.hpp"
#include "core/app.hpp"
#include "core/tunnels.hpp"

namespace oxlet {

namespace fs = std::filesystem;

namespace {

// The line and column (both from 1, columns in bytes) of the NUL at `at`.
std::unexpected<std::string> nul_error(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line_start = before.rfind('\n');
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return std::unexpected("NUL byte at line " + std::to_string(line) + ", column " +
                         std::to_string(column));
}

}  // namespace

std::string serialize_auth_file(const AuthFile& file) {
  Json j;
  j["domain"] = file.domain;
  if (file.authtoken) j["authtoken"] = *file.authtoken;
  // Texts reach us from JSON and are valid UTF-8; replace rather than throw if not.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<AuthFile, std::string> parse_auth_file(std::string_view text) {
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  // The JSON reader takes a NUL for the end of its input and would load
  // whatever stands before it.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) return nul_error(text, nul);

  // The reader keeps the last of repeated keys; a repeated key must fail instead.
  std::set<std::string> seen;
  std::string repeated;
  Json::parser_callback_t note_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && repeated.empty()) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) repeated = key;
    }
    return true;
  };
  Json j;
  try {
    j = Json::parse(text.begin(), text.end(), note_keys);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!j.is_object()) {
    return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected an object");
  }
  if (!repeated.empty()) return std::unexpected("duplicate field `" + repeated + "`");
  AuthFile file;
  auto text_field = [&](const char* key) -> std::expected<std::optional<std::string>, std::string> {
    auto it = j.find(key);
    if (it == j.end()) return std::nullopt;
    if (!it->is_string()) {
      return std::unexpected("invalid type: " + std::string(it->type_name()) +
                             ", expected a string for `" + key + "`");
    }
    return it->get<std::string>();
  };
  auto domain = text_field("domain");
  if (!domain) return std::unexpected(std::move(domain.error()));
  if (!*domain) return std::unexpected("missing field `domain`");
  file.domain = std::move(**domain);
  auto token = text_field("authtoken");
  if (!token) return std::unexpected(std::move(token.error()));
  file.authtoken = std::move(*token);
  return file;
}

std::expected<void, std::string> save_auth_file(const fs::path& file, const AuthFile& auth) {
  if (!file.has_parent_path()) return std::unexpected("bad config path");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_private_file(file, serialize_auth_file(auth));
}

std::expected<std::optional<AuthFile>, std::string> load_auth_file(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::optional<AuthFile>();

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto auth = parse_auth_file(text);
  if (!auth) return std::unexpected(std::move(auth.error()));
  return std::optional<AuthFile>(std::move(*auth));
}

std::expected<void, std::string> clear_auth_file(const fs::path& file) {
  struct stat st;
  // A link is removed itself, never its target.
  if (::lstat(file.c_str(), &st) != 0) return {};
  if (::unlink(file.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

TokenStore& no_token_store() {
  static NoTokenStore none("no secret store in this build");
  return none;
}

namespace {

// Once per run: the token stays readable, by the owner only, in auth.json.
void say_fallback(App& app, const fs::path& file, const std::string& why) {
  if (!app.first_token_fallback()) return;
  std::string line = "oxlet: no secret store took the session token (" + why + "); it is kept in " +
                     file.native() + ", readable by you alone, until a store answers\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

std::expected<void, std::string> keep_saved_auth(App& app, const fs::path& file,
                                                 const SavedAuth& auth) {
  if (!file.has_parent_path()) return std::unexpected("bad config path");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  auto stored = app.token_store().store(auth.domain, auth.authtoken);
  if (stored) return write_private_file(file, serialize_auth_file({auth.domain, std::nullopt}));
  say_fallback(app, file, stored.error());
  return write_private_file(file, serialize_auth_file({auth.domain, auth.authtoken}));
}

std::expected<std::optional<SavedAuth>, std::string> find_saved_auth(App& app,
                                                                     const fs::path& file) {
  auto loaded = load_auth_file(file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::nullopt;
  AuthFile& auth = **loaded;
  if (auth.authtoken) return SavedAuth{std::move(auth.domain), std::move(*auth.authtoken)};
  auto token = app.token_store().lookup(auth.domain);
  if (!token) {
    return std::unexpected("the session token is in the secret store, which failed: " +
                           token.error());
  }
  // Removed from the store by someone else: there is no session to resume.
  if (!*token) return std::nullopt;
  return SavedAuth{std::move(auth.domain), std::move(**token)};
}

std::expected<void, std::string> forget_saved_auth(App& app, const fs::path& file) {
  auto loaded = load_auth_file(file);
  // Only a file that names a token in the store makes the store's failure
  // the command's: without one, the store most likely holds nothing of ours.
  const bool in_store = loaded && *loaded && !(*loaded)->authtoken;
  auto cleared = app.token_store().clear();
  if (!cleared && in_store) {
    return std::unexpected("the session token is in the secret store, which failed: " +
                           cleared.error());
  }
  return clear_auth_file(file);
}

void move_token_to_store(App& app, const fs::path& file) {
  auto loaded = load_auth_file(file);
  if (!loaded || !*loaded || !(*loaded)->authtoken) return;
  const AuthFile& auth = **loaded;
  auto stored = app.token_store().store(auth.domain, *auth.authtoken);
  if (!stored) {
    say_fallback(app, file, stored.error());
    return;
  }
  (void)write_private_file(file, serialize_auth_file({auth.domain, std::nullopt}));
}

namespace {

std::expected<fs::path, std::string> auth_file() {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "auth.json";
}

}  // namespace

void move_saved_token_at_startup(App& app) {
  app.runtime().in_order().post([&app] {
    if (auto file = auth_file()) move_token_to_store(app, *file);
  });
}

CommandResult save_authtoken(App& app, const Args& args) {
  auto file = auth_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto saved = keep_saved_auth(app, *file, {args.text("domain"), args.text("authtoken")});
  if (!saved) return std::unexpected(std::move(saved.error()));
  return nullptr;
}

CommandResult load_authtoken(App& app, const Args&) {
  auto file = auth_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto found = find_saved_auth(app, *file);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return nullptr;
  Json j;
  j["domain"] = (*found)->domain;
  j["authtoken"] = (*found)->authtoken;
  return j;
}

CommandResult clear_authtoken(App& app, const Args&) {
  // Whatever still runs was started with the token being withdrawn: a page
  // that lost track of a process (a reload, a crash) must not leave its port
  // published after the sign-out. The page stops its own rows before this.
  app.tunnels().stop_every();
  auto file = auth_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto cleared = forget_saved_auth(app, *file);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  // The token is also in the configuration of every frpc started with it.
  auto configs = remove_unused_frpc_configs(app);
  if (!configs) return std::unexpected(std::move(configs.error()));
  return nullptr;
}

}  // namespace oxlet
