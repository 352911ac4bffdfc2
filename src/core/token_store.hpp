#pragma once
// The seam to the desktop's store of secrets, where the session token is kept
// while auth.json keeps only its domain. A front end hands one to the app;
// the Linux one speaks to the Secret Service (src/secret_service/).

#include <expected>
#include <optional>
#include <string>

namespace oxlet {

// Every call blocks its thread until the store has answered, failed or run
// out of its own time (an unlock prompt is the user's to answer, so that time
// is generous); the app calls them on its in-order thread only.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Keeps `token` for `domain` in place of whatever token was kept before.
  virtual std::expected<void, std::string> store(const std::string& domain,
                                                 const std::string& token) = 0;
  // The token kept for `domain`; nullopt when the store holds none.
  virtual std::expected<std::optional<std::string>, std::string> lookup(
      const std::string& domain) = 0;
  // Removes every token kept, whatever its domain.
  virtual std::expected<void, std::string> clear() = 0;
};

// Where no store exists: every call fails with `reason`.
class NoTokenStore final : public TokenStore {
 public:
  explicit NoTokenStore(std::string reason) : reason_(std::move(reason)) {}
  std::expected<void, std::string> store(const std::string&, const std::string&) override {
    return std::unexpected(reason_);
  }
  std::expected<std::optional<std::string>, std::string> lookup(const std::string&) override {
    return std::unexpected(reason_);
  }
  std::expected<void, std::string> clear() override { return std::unexpected(reason_); }

 private:
  std::string reason_;
};

// The store of an app given none (tests of other parts): there is none.
TokenStore& no_token_store();

}  // namespace oxlet
