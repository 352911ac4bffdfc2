#pragma once
// frpc processes: starting them (tunnels and share proxies alike), watching
// their output and end, and stopping them.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"

namespace oxlet {

// 1 to 63 bytes of a-z, 0-9 and "-", no hyphen at either end.
bool is_valid_subdomain(std::string_view subdomain);
// A tunnel id becomes part of a file name: not empty, at most 128 bytes, not
// "." or "..", no "/", "\" or control character.
bool is_valid_tunnel_id(std::string_view id);

// The line by which frpc reports its proxy started: for a tunnel, the page
// shows the public link from then on; for a share proxy, its status is ok.
bool reports_proxy_started(std::string_view line);

// What a process's output and end mean to whoever started it. Both run on
// the process's watcher, one call at a time.
struct FrpcPolicy {
  // Each line of output, made valid UTF-8.
  std::function<void(std::string line)> on_line;
  // Once the output has ended and the process has been reaped, with its
  // exit code (none when it was killed). It calls `release` exactly once:
  // that takes the process out of the registry and its configuration off the
  // disk, and is false when a newer process runs under the same id.
  std::function<void(std::optional<int> code, const std::function<bool()>& release)> on_end;
};

struct FrpcStart {
  std::string id;
  std::string domain;
  std::string authtoken;
  std::string subdomain;
  std::uint16_t local_port = 0;
  // A share proxy publishes only the file server's paths and is not one of
  // the page's tunnels.
  bool share_proxy = false;
  FrpcPolicy policy;
};

// A tunnel's policy: its output goes to the page as "frpc-log", its end as
// "frpc-exit" once the id is free, and not at all when a newer process runs
// under the id.
FrpcPolicy tunnel_policy(App& app, const std::string& id);

// Writes the configuration, starts frpc beside our executable, registers it
// and starts its watcher with the start's policy. Success means only that
// the process runs.
boost::asio::awaitable<std::expected<void, std::string>> spawn_frpc(App& app, FrpcStart start);

// Removes every frpc configuration file in the data directory whose id no
// start or process holds; the first error, or the resolver's. At start-up
// these are files an earlier run left behind when it was killed.
std::expected<void, std::string> remove_unused_frpc_configs(App& app);

// Start-up, before any command: takes an exclusive lock on the data
// directory (App::lock_data_dir) and, only when it got it, removes
// what earlier runs left there: configuration files no one holds and the
// half-written temporaries of configuration files and auth.json (each may
// hold the token). A second copy sharing the directory gets no lock and
// removes nothing, so it never takes the files of the copy that runs. True
// when this copy holds the lock.
bool sweep_data_dir_at_startup(App& app);

// The commands.
boost::asio::awaitable<CommandResult> start_tunnel(App& app, Args args);
CommandResult stop_tunnel(App& app, const Args& args);
// The running tunnels (not share proxies) in start order, each as
// {"id", "subdomain", "local_port", "connected"} ("connected": its process
// reported its proxy started): a reloaded page rebuilds its rows from it.
CommandResult list_tunnels(App& app, const Args& args);

}  // namespace oxlet
