/*
 * Renders, writes, finds and removes the TOML files that describe one HTTP proxy each to frpc. A
 * file's name carries its tunnel id between a fixed prefix and suffix: frpc_config_path builds
 * that name, and frpc_config_ids takes it apart again to list the ids present in a directory.
 */
#include "core/frpc_config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/os_error.hpp"
#include "base/private_file.hpp"
#include "base/utf8.hpp"

namespace oxlet {

namespace {

constexpr std::string_view kPrefix = "tunnel-";
constexpr std::string_view kSuffix = ".toml";

std::string toml_string(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
    // Where char is signed, bytes of non-ASCII characters are negative and would pass the c < 0x20
    // test; as unsigned they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F || c == '{') {
      // Control characters are not allowed raw in a basic string; `{` would
      // start a template action when frpc expands the file.
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string render_frpc_config(const FrpcConfig& config) {
  // The two prefixes keep proxy names apart: subdomain demo gives gui-demo for a plain tunnel and
  // gui-share-demo for a share.
  const std::string prefix = config.share_proxy ? "gui-share-" : "gui-";
  std::string out;
  out += "serverAddr = " + toml_string(config.domain) + "\n";
  out += "serverPort = 7000\n";
  out += "metadatas.authtoken = " + toml_string(config.authtoken) + "\n";
  out += "\n";
  out += "[[proxies]]\n";
  out += "name = " + toml_string(prefix + config.subdomain) + "\n";
  out += "type = " + toml_string("http") + "\n";
  out += "localPort = " + std::to_string(config.local_port) + "\n";
  out += "subdomain = " + toml_string(config.subdomain) + "\n";
  if (config.share_proxy) out += "locations = [" + toml_string("/files") + "]\n";
  return out;
}

std::expected<std::filesystem::path, std::string> write_frpc_config(
    const std::filesystem::path& data_dir, std::string_view tunnel_id, const FrpcConfig& config) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The returned path is absolute, so it does not depend on the working directory of whoever opens
  // it later.
  const fs::path dir = fs::absolute(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path path = frpc_config_path(dir, tunnel_id);
  // The path is handed on as UTF-8 text (to frpc and to the page).
  if (!is_valid_utf8(path.native())) return std::unexpected("bad config path");

  // Directories are created only after the path has passed the UTF-8 check, so a refused path
  // leaves nothing on disk.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = write_private_file(path, render_frpc_config(config)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

std::filesystem::path frpc_config_path(const std::filesystem::path& data_dir,
                                       std::string_view tunnel_id) {
  return data_dir / (std::string(kPrefix) + std::string(tunnel_id) + std::string(kSuffix));
}

bool is_frpc_config_name(std::string_view name) {
  // The strict comparison demands an id of at least one character: "tunnel-.toml" is exactly 7 + 5
  // bytes and is refused.
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

std::vector<std::string> frpc_config_ids(const std::filesystem::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable directory from throwing; the list is
  // then empty, or holds what was read before the error.
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (is_frpc_config_name(name)) {
      // For "tunnel-ab.toml", 14 bytes long, this takes 14 - 7 - 5 = 2 characters from offset 7,
      // giving "ab".
      ids.push_back(name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()));
    }
  }
  return ids;
}

std::expected<void, std::string> remove_frpc_config(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so removing it twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace oxlet
