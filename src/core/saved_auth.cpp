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

std::string serialize_saved_auth(const SavedAuth& auth) {
  Json j;
  j["domain"] = auth.domain;
  j["authtoken"] = auth.authtoken;
  // Texts reach us from JSON and are valid UTF-8; replace rather than throw if not.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<SavedAuth, std::string> parse_saved_auth(std::string_view text) {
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
  SavedAuth auth;
  for (auto [key, field] :
       {std::pair{"domain", &auth.domain}, std::pair{"authtoken", &auth.authtoken}}) {
    auto it = j.find(key);
    if (it == j.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    if (!it->is_string()) {
      return std::unexpected("invalid type: " + std::string(it->type_name()) +
                             ", expected a string for `" + key + "`");
    }
    *field = it->get<std::string>();
  }
  return auth;
}

std::expected<void, std::string> save_auth_file(const fs::path& file, const SavedAuth& auth) {
  if (!file.has_parent_path()) return std::unexpected("bad config path");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_private_file(file, serialize_saved_auth(auth));
}

std::expected<std::optional<SavedAuth>, std::string> load_auth_file(const fs::path& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::optional<SavedAuth>();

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
  auto auth = parse_saved_auth(text);
  if (!auth) return std::unexpected(std::move(auth.error()));
  return std::optional<SavedAuth>(std::move(*auth));
}

std::expected<void, std::string> clear_auth_file(const fs::path& file) {
  struct stat st;
  // A link is removed itself, never its target.
  if (::lstat(file.c_str(), &st) != 0) return {};
  if (::unlink(file.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

namespace {

std::expected<fs::path, std::string> auth_file() {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "auth.json";
}

}  // namespace

CommandResult save_authtoken(App&, const Args& args) {
  auto file = auth_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto saved = save_auth_file(*file, {args.text("domain"), args.text("authtoken")});
  if (!saved) return std::unexpected(std::move(saved.error()));
  return nullptr;
}

CommandResult load_authtoken(App&, const Args&) {
  auto file = auth_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto loaded = load_auth_file(*file);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return nullptr;
  Json j;
  j["domain"] = (*loaded)->domain;
  j["authtoken"] = (*loaded)->authtoken;
  return j;
}

CommandResult clear_authtoken(App& app, const Args&) {
  // Whatever still runs was started with the token being withdrawn: a page
  // that lost track of a process (a reload, a crash) must not leave its port
  // published after the sign-out. The page stops its own rows before this.
  app.tunnels().stop_every();
  auto file = auth_file();
  if (!file) return std::unexpected(std::move(file.error()));
  auto cleared = clear_auth_file(*file);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  // The token is also in the configuration of every frpc started with it.
  auto configs = remove_unused_frpc_configs(app);
  if (!configs) return std::unexpected(std::move(configs.error()));
  return nullptr;
}

}  // namespace oxlet
