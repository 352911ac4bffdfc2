#pragma once
// The share registry: one structure behind one lock. For now it holds the
// share proxy of each subdomain; the shared items, the file-browser switch
// and the file server join it with the sharing commands.
//
// Lock order: shareOps (async) first, then ShareState, then items, then
// browse id. TunnelState is never held together with any of these.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace oxlet {

class ShareState {
 public:
  struct ProxyFor {
    std::string id;
    bool is_new;  // false: a proxy for the subdomain already runs
  };

  // The subdomain's share proxy id, or a new one ("share-{subdomain}-{n}",
  // n from a counter shared by all subdomains) stored for it.
  ProxyFor share_proxy_for(const std::string& subdomain);
  // Whether `id` is the subdomain's current proxy.
  bool is_current_proxy(const std::string& subdomain, const std::string& id);
  // Removes the subdomain's entry only if it names `id`; true if it did.
  bool drop_proxy_if_current(const std::string& subdomain, const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> share_proxies_;  // subdomain -> proxy id
  std::uint64_t proxy_counter_ = 0;
};

}  // namespace oxlet
