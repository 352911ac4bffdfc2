#include "core/frpc_config.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include "base/private_file.hpp"
#include "base/utf8.hpp"

namespace oxlet {

namespace {

std::string toml_string(std::string_view value) {
  std::string out = "\"";
  for (char ch : value) {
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
  const fs::path dir = fs::absolute(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path path = dir / ("tunnel-" + std::string(tunnel_id) + ".toml");
  // The path is handed on as UTF-8 text (to frpc and to the page).
  if (!is_valid_utf8(path.native())) return std::unexpected("bad config path");

  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto written = write_private_file(path, render_frpc_config(config)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return path;
}

}  // namespace oxlet
