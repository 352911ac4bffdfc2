#pragma once
// The session token in the desktop's Secret Service, through libsecret: one
// item in the default collection (the login keyring), under a schema named by
// the application id with the service domain as its one attribute; the token
// is the item's secret, never an attribute.

#include <chrono>

#include "core/token_store.hpp"

namespace oxlet {

class SecretServiceStore final : public TokenStore {
 public:
  // Long enough for the user to answer a prompt to unlock the keyring.
  static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

  // Each call gives up after `timeout`, and a store that never answers then
  // fails it with a text that says so.
  explicit SecretServiceStore(std::chrono::milliseconds timeout = kDefaultTimeout)
      : timeout_(timeout) {}

  std::expected<void, std::string> store(const std::string& domain,
                                         const std::string& token) override;
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& domain) override;
  std::expected<void, std::string> clear() override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace oxlet
