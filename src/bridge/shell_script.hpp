#pragma once
// The JavaScript side of the bridge between the page and the window: the
// script injected before any page script runs, and the scripts that carry
// events to it. Plain text building, so it is tested without a window.

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace oxlet {

// The page is served under this scheme and host; nothing else may call
// commands or stay loaded in the window.
inline constexpr std::string_view kAppScheme = "oxlet";
inline constexpr std::string_view kAppOrigin = "oxlet://localhost";
inline constexpr std::string_view kAppStartUri = "oxlet://localhost/";
// The name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandler = "oxlet";

// True for URIs of the app's own origin.
bool is_app_uri(std::string_view uri);

// The user script that defines `window.oxletShell` (invoke, listen, openUrl)
// and the page-side event dispatcher. `token` is a per-process secret that
// only this script knows; calls without it are refused.
std::string shell_user_script(std::string_view token);

// A script that hands one event to the page-side dispatcher. Every spliced
// value is JSON-encoded as pure ASCII, so no payload can break out.
std::string event_script(std::string_view event, const Json& payload);

}  // namespace oxlet
