/*
 * Turns the page's JSON text into a typed request. The token is compared before any command or URL
 * is looked at, so an object without it gets the same refusal whatever else it holds. A message
 * with both `cmd` and `openUrl` counts as a command.
 */
#include "bridge/bridge_message.hpp"

#include <string>

#include "base/ascii.hpp"

namespace oxlet {

bool is_openable_url(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = ascii_lower(c);
  if (scheme != "http" && scheme != "https") return false;
  if (url.size() == colon + 3) return false;  // no host
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::expected<BridgeRequest, std::string> parse_bridge_message(std::string_view text,
                                                               std::string_view token) {
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that fails to parse gives a discarded value, which is not an object either.
  if (!message.is_object()) return std::unexpected("malformed bridge message");
  auto t = message.find("token");
  if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != token) {
    return std::unexpected(std::string(kCallRefused));
  }
  if (auto cmd = message.find("cmd"); cmd != message.end()) {
    if (!cmd->is_string()) return std::unexpected("malformed bridge message: `cmd` is not text");
    auto args = message.find("args");
    // Without `args` the command gets an empty object, not null.
    return InvokeRequest{cmd->get<std::string>(),
                         args == message.end() ? Json::object() : std::move(*args)};
  }
  if (auto url = message.find("openUrl"); url != message.end()) {
    if (!url->is_string())
      return std::unexpected("malformed bridge message: `openUrl` is not text");
    if (!is_openable_url(url->get_ref<const std::string&>())) {
      return std::unexpected(std::string(kUrlRefused));
    }
    return OpenUrlRequest{url->get<std::string>()};
  }
  return std::unexpected("malformed bridge message: neither `cmd` nor `openUrl`");
}

}  // namespace oxlet
