#pragma once
// What the page posts to the window: one JSON text per call, carrying the
// shell's token and either a command call or a URL to open.

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

namespace oxlet {

struct InvokeRequest {
  std::string cmd;
  Json args;  // handed to the dispatcher as it came; it checks the shape
};

struct OpenUrlRequest {
  std::string url;
};

using BridgeRequest = std::variant<InvokeRequest, OpenUrlRequest>;

// The refusal of a call that does not come from the shell's own script.
inline constexpr std::string_view kCallRefused = "call refused: not from the app's page";

// The refusal of a URL that openUrl does not open.
inline constexpr std::string_view kUrlRefused =
    "URL refused: only http and https links open in the browser";

// Whether the page may have `url` opened in the system browser: an absolute
// http or https URL (the scheme in any case) without control characters or
// spaces. Anything else (file:, a custom scheme that starts a program,
// javascript:) is never handed to the system.
bool is_openable_url(std::string_view url);

// Decodes a posted message. Fails with kCallRefused when the token is missing
// or wrong, with kUrlRefused for a URL that is_openable_url refuses, and with
// a short text when the message is malformed.
std::expected<BridgeRequest, std::string> parse_bridge_message(std::string_view text,
                                                               std::string_view token);

}  // namespace oxlet
