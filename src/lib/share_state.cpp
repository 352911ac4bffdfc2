/*
 * Keeps at most one proxy id per subdomain. Each method holds the mutex across its whole lookup
 * and change, so racing callers agree on which id is current.
 */
#include "lib/share_state.hpp"

namespace oxlet {

ShareState::ProxyFor ShareState::share_proxy_for(const std::string& subdomain) {
  std::lock_guard lock(mutex_);
  if (auto it = share_proxies_.find(subdomain); it != share_proxies_.end()) {
    return {it->second, false};
  }
  // The counter moves only when an id is made, so a dropped subdomain never gets its old id back:
  // "share-a-0", then "share-a-1".
  std::string id = "share-" + subdomain + "-" + std::to_string(proxy_counter_++);
  share_proxies_.emplace(subdomain, id);
  return {std::move(id), true};
}

bool ShareState::is_current_proxy(const std::string& subdomain, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = share_proxies_.find(subdomain);
  return it != share_proxies_.end() && it->second == id;
}

bool ShareState::drop_proxy_if_current(const std::string& subdomain, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = share_proxies_.find(subdomain);
  if (it == share_proxies_.end() || it->second != id) return false;
  share_proxies_.erase(it);
  return true;
}

}  // namespace oxlet
