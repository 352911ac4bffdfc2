#pragma once
// The sharing commands: start_share, remove_share, list_shares,
// share_counters and set_file_browser.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/dispatcher.hpp"
#include "core/tunnels.hpp"

namespace oxlet {

// The policy of proxy `id` that publishes `subdomain`'s shares: while it is
// the subdomain's current proxy, its success and error lines and its end
// become "share-status" events; its end also makes it no longer current.
FrpcPolicy share_proxy_policy(App& app, const std::string& subdomain, const std::string& id);

boost::asio::awaitable<CommandResult> start_share(App& app, Args args);
boost::asio::awaitable<CommandResult> remove_share(App& app, Args args);
// Takes the listing under the registry's lock, then walks on the command
// pool: a slow folder holds up neither the caller's thread nor the registry.
boost::asio::awaitable<CommandResult> list_shares(App& app, Args args);
CommandResult share_counters(App& app, const Args& args);
CommandResult set_file_browser(App& app, const Args& args);

}  // namespace oxlet
