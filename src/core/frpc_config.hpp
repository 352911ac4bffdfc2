#pragma once
// The TOML file each frpc process reads: written just before the process
// starts, readable by its owner only, and removed once nothing can read it
// any more, for it holds the account's token.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace oxlet {

struct FrpcConfig {
  std::string domain;     // the frp server's host, written unchanged
  std::string authtoken;  // the account's tunnel token
  std::string subdomain;
  std::uint16_t local_port = 0;
  bool share_proxy = false;  // a share proxy routes only "/files" of the subdomain
};

// The file's text: nine lines for a tunnel, ten for a share proxy, each ending
// with LF. Every string value is a TOML basic string in which `"`, `\`, the
// control characters and `{` are escaped, the last because frpc expands the
// file as a Go template before it parses it.
std::string render_frpc_config(const FrpcConfig& config);

// Creates `data_dir` (with missing parents) and replaces
// "{data_dir}/tunnel-{tunnel_id}.toml" with the rendered text, mode 0600.
// Returns the file's absolute path, "bad config path" when that path is not
// UTF-8, or the operating system's error text.
std::expected<std::filesystem::path, std::string> write_frpc_config(
    const std::filesystem::path& data_dir, std::string_view tunnel_id, const FrpcConfig& config);

// "{data_dir}/tunnel-{tunnel_id}.toml".
std::filesystem::path frpc_config_path(const std::filesystem::path& data_dir,
                                       std::string_view tunnel_id);

// Whether `name` is that of a configuration file ("tunnel-{id}.toml").
bool is_frpc_config_name(std::string_view name);

// The tunnel ids of the configuration files in `data_dir`; none when it
// cannot be read.
std::vector<std::string> frpc_config_ids(const std::filesystem::path& data_dir);

// Removes the file (a link itself, not its target); a missing file is fine.
std::expected<void, std::string> remove_frpc_config(const std::filesystem::path& path);

}  // namespace oxlet
