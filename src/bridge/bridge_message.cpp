#include "bridge/bridge_message.hpp"

namespace oxlet {

std::expected<BridgeRequest, std::string> parse_bridge_message(std::string_view text,
                                                               std::string_view token) {
  Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::unexpected("malformed bridge message");
  auto t = message.find("token");
  if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != token) {
    return std::unexpected(std::string(kCallRefused));
  }
  if (auto cmd = message.find("cmd"); cmd != message.end()) {
    if (!cmd->is_string()) return std::unexpected("malformed bridge message: `cmd` is not text");
    auto args = message.find("args");
    return InvokeRequest{cmd->get<std::string>(),
                         args == message.end() ? Json::object() : std::move(*args)};
  }
  if (auto url = message.find("openUrl"); url != message.end()) {
    if (!url->is_string())
      return std::unexpected("malformed bridge message: `openUrl` is not text");
    return OpenUrlRequest{url->get<std::string>()};
  }
  return std::unexpected("malformed bridge message: neither `cmd` nor `openUrl`");
}

}  // namespace oxlet
