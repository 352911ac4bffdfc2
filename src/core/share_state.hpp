#pragma once
// The share registry: one structure behind one lock. It owns the file
// server's handle and the share proxy of each subdomain, and shares the items,
// the file-browser switch and the browse link id with the file server.
//
// Lock order: shareOps (async) first, then ShareState, then items, then
// browse id. TunnelState is never held together with any of these.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shares/share_items.hpp"

namespace oxlet {

class FileServer;

class ShareState {
 public:
  ShareState();
  ~ShareState();

  // The handles the file server is given.
  const ShareHandles& handles() const { return handles_; }

  // --- share proxies ---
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
  // Removes the subdomain's entry, whatever it names; the id it named.
  std::optional<std::string> take_proxy(const std::string& subdomain);

  // --- the file server ---
  std::optional<std::uint16_t> server_port();
  // Stores `server` unless one is stored already; the port to use either way.
  // A server that was not stored is stopped here.
  std::uint16_t store_server(std::shared_ptr<FileServer> server, std::uint16_t port);
  // Without items, takes the server out and lets it finish in the background.
  void stop_server_if_empty();
  // The exit routine: takes the server out and cuts it off at once.
  void cancel_server();

  // --- items ---
  struct NewItem {
    bool is_folder;
    std::optional<std::uint64_t> size;
    std::filesystem::path path;  // canonical
    std::string name;
  };
  struct Inserted {
    std::vector<std::string> result_ids;  // one per record, in order
    std::vector<std::string> added_ids;   // the items this call created
  };
  // Draws an unused id for each record and inserts it, unless an item with
  // the same path on the same subdomain exists. On an entropy failure the
  // items added so far are removed again.
  std::expected<Inserted, std::string> insert_items(const std::vector<NewItem>& records,
                                                    const std::string& subdomain);
  std::vector<ShareItem> find_items(const std::vector<std::string>& ids);
  // Removes the item; with no items left, the browse id goes too.
  std::optional<ShareItem> remove_item(const std::string& id);
  void remove_items(const std::vector<std::string>& ids);
  size_t count_on_subdomain(const std::string& subdomain);

  // --- the page's view ---
  // What list_shares answers about, taken under the lock: the items, the
  // switch, and the browse id (drawn when the browser is on and items exist).
  struct Listing {
    bool browse_enabled = false;
    std::optional<std::string> browse_id;
    std::vector<ShareItem> items;
  };
  std::expected<Listing, std::string> listing();
  // browse_enabled, browse_id, subdomain, items, sizes: the folders of the
  // listing walked with one budget of 10000 entries. Reads the file system
  // and takes no lock across the walks: run it on the command pool.
  Json list_with_sizes(const Listing& listing);
  // For tests: runs at the start of every list_with_sizes, before the walks.
  void set_walk_hook(std::function<void()> hook);
  Json share_counters();
  void set_file_browser(bool enabled);

 private:
  std::mutex mutex_;
  ShareHandles handles_;
  struct Server {
    std::shared_ptr<FileServer> server;
    std::uint16_t port;
  };
  std::optional<Server> server_;
  std::map<std::string, std::string> share_proxies_;  // subdomain -> proxy id
  std::uint64_t proxy_counter_ = 0;
  std::function<void()> walk_hook_;
};

}  // namespace oxlet
