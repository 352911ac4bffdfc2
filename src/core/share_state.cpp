/*
 * Keeps the registry of what is being shared: the proxy id of each subdomain, the one file server,
 * the items and the browse link id. Each method takes one mutex for its own step only, so a caller
 * that chains several must check again that what it read still holds, as serve_items does with the
 * port. Servers are taken out of the state under the lock and stopped after it is released. A page
 * listing runs in two halves: a snapshot under the lock, then folder walks without it.
 */
#include "core/share_state.hpp"

#include "base/random_id.hpp"
#include "file_server/server.hpp"
#include "shares/folder.hpp"
#include "shares/item_root.hpp"
#include "shares/size_text.hpp"

namespace oxlet {

namespace {

// list_shares walks folders on the command pool, which the window's other
// commands share; this bounds the whole call.
constexpr std::uint64_t kListSharesBudget = 10000;

}  // namespace

ShareState::ShareState() = default;
ShareState::~ShareState() = default;

// The entry is stored before any process exists, so a second caller gets the same id with is_new
// false and starts nothing. The counter never goes back: if "share-demo-0" is dropped, the next
// proxy for "demo" is at least "share-demo-1", and late callbacks of the old process fail the
// is_current_proxy check.
ShareState::ProxyFor ShareState::share_proxy_for(const std::string& subdomain) {
  std::lock_guard lock(mutex_);
  if (auto it = share_proxies_.find(subdomain); it != share_proxies_.end()) {
    return {it->second, false};
  }
  std::string id = "share-" + subdomain + "-" + std::to_string(proxy_counter_++);
  share_proxies_.emplace(subdomain, id);
  return {std::move(id), true};
}

bool ShareState::is_current_proxy(const std::string& subdomain, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = share_proxies_.find(subdomain);
  return it != share_proxies_.end() && it->second == id;
}

// Comparing and erasing under one lock keeps the end of an old process from removing the entry of
// its successor.
bool ShareState::drop_proxy_if_current(const std::string& subdomain, const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = share_proxies_.find(subdomain);
  if (it == share_proxies_.end() || it->second != id) return false;
  share_proxies_.erase(it);
  return true;
}

std::optional<std::string> ShareState::take_proxy(const std::string& subdomain) {
  std::lock_guard lock(mutex_);
  auto it = share_proxies_.find(subdomain);
  if (it == share_proxies_.end()) return std::nullopt;
  std::string id = std::move(it->second);
  share_proxies_.erase(it);
  return id;
}

std::optional<std::uint16_t> ShareState::server_port() {
  std::lock_guard lock(mutex_);
  if (!server_) return std::nullopt;
  return server_->port;
}

// When a server is already stored, its port wins and the caller's `port` must not be used. The
// lock is released before the losing server is stopped.
std::uint16_t ShareState::store_server(std::shared_ptr<FileServer> server, std::uint16_t port) {
  std::unique_lock lock(mutex_);
  if (!server_) {
    server_ = Server{std::move(server), port};
    return port;
  }
  std::uint16_t stored = server_->port;
  lock.unlock();
  server->stop();
  return stored;
}

// The emptiness check and the removal share one lock, so insert_items runs wholly before or after
// them. Items added after find server_port() changed, and serve_items then tries again.
void ShareState::stop_server_if_empty() {
  std::shared_ptr<FileServer> server;
  {
    std::lock_guard lock(mutex_);
    if (!handles_.items->empty() || !server_) return;
    server = std::move(server_->server);
    server_.reset();
  }
  server->stop();
}

void ShareState::cancel_server() {
  std::shared_ptr<FileServer> server;
  {
    std::lock_guard lock(mutex_);
    if (!server_) return;
    server = std::move(server_->server);
    server_.reset();
  }
  // The listener's lock is a leaf: taken with nothing else held.
  server->stop();
  server->cancel();
}

std::expected<ShareState::Inserted, std::string> ShareState::insert_items(
    const std::vector<NewItem>& records, const std::string& subdomain) {
  std::lock_guard lock(mutex_);
  Inserted out;
  for (const NewItem& r : records) {
    std::string id;
    // The lock is held from the draw to the insert, so no other insert_items call can take the id
    // in between.
    do {
      auto drawn = new_random_id();
      if (!drawn) {
        for (const auto& added : out.added_ids) handles_.items->remove(added);
        return std::unexpected(drawn.error());
      }
      id = std::move(*drawn);
    } while (handles_.items->find(id));
    ShareItem item{id, r.is_folder, r.name, r.size, 0, subdomain, r.path};
    auto ins = handles_.items->insert(std::move(item));
    // For a path already shared on this subdomain `ins.id` is the existing item's id: it goes into
    // the results but not into added_ids, so a caller's undo leaves that item alone.
    if (ins.inserted) out.added_ids.push_back(ins.id);
    out.result_ids.push_back(std::move(ins.id));
  }
  return out;
}

std::vector<ShareItem> ShareState::find_items(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  std::vector<ShareItem> out;
  for (const auto& id : ids) {
    if (auto item = handles_.items->find(id)) out.push_back(std::move(*item));
  }
  return out;
}

std::optional<ShareItem> ShareState::remove_item(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto item = handles_.items->remove(id);
  // A browse link does not outlive the last item; the next listing with items draws a new id.
  if (item && handles_.items->empty()) handles_.browse_id->set(std::nullopt);
  return item;
}

void ShareState::remove_items(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : ids) handles_.items->remove(id);
  if (handles_.items->empty()) handles_.browse_id->set(std::nullopt);
}

size_t ShareState::count_on_subdomain(const std::string& subdomain) {
  std::lock_guard lock(mutex_);
  return handles_.items->count_on_subdomain(subdomain);
}

std::expected<ShareState::Listing, std::string> ShareState::listing() {
  std::lock_guard lock(mutex_);
  Listing listing;
  listing.items = handles_.items->snapshot();
  listing.browse_enabled = handles_.browse_enabled->load();
  if (!listing.items.empty() && listing.browse_enabled) {
    listing.browse_id = handles_.browse_id->get();
    if (!listing.browse_id) {
      auto drawn = new_random_id();
      if (!drawn) return std::unexpected(drawn.error());
      listing.browse_id = *drawn;
      handles_.browse_id->set(listing.browse_id);
    }
  }
  return listing;
}

Json ShareState::list_with_sizes(const Listing& listing) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = walk_hook_;
  }
  if (hook) hook();

  const std::vector<ShareItem>& items = listing.items;
  Json list = Json::array();
  Json sizes = Json::object();
  // One budget for all folders: what the first walk uses up is gone for the later ones.
  std::uint64_t budget = kListSharesBudget;
  for (const ShareItem& item : items) {
    list.push_back(item.to_json());
    if (item.is_folder) {
      sizes[item.id] = size_text(walk_folder(item.path, "", budget));
    } else {
      sizes[item.id] = size_text(item.size.value_or(0));
    }
  }
  return Json{{"browse_enabled", listing.browse_enabled},
              {"browse_id", listing.browse_id ? Json(*listing.browse_id) : Json(nullptr)},
              {"subdomain", items.empty() ? Json(nullptr) : Json(items.front().subdomain)},
              {"items", std::move(list)},
              {"sizes", std::move(sizes)}};
}

void ShareState::set_walk_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  walk_hook_ = std::move(hook);
}

Json ShareState::share_counters() {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  for (auto& [id, downloads] : handles_.items->counters()) out[id] = downloads;
  return out;
}

void ShareState::set_file_browser(bool enabled) {
  std::lock_guard lock(mutex_);
  handles_.browse_enabled->store(enabled);
  // Switching the browser on again does not bring the old link back, since listing() draws a new
  // id.
  if (!enabled) handles_.browse_id->set(std::nullopt);
}

}  // namespace oxlet
