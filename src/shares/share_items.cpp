/*
 * Keeps the shared items in a map by id, and the browse id apart from them, each behind its own
 * mutex. Lookups and listings hand out copies made under the lock, so no caller holds a reference
 * into the map, and a copy may be outdated as soon as it is returned.
 */
#include "shares/share_items.hpp"

#include <algorithm>

#include "shares/display_order.hpp"

namespace oxlet {

Json ShareItem::to_json() const {
  return Json{{"id", id},
              {"kind", is_folder ? "folder" : "file"},
              {"name", name},
              {"size", size ? Json(*size) : Json(nullptr)},
              {"downloads", downloads},
              {"subdomain", subdomain}};
}

std::optional<ShareItem> ShareItems::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

ShareItems::Insertion ShareItems::insert(ShareItem item) {
  std::lock_guard lock(mutex_);
  // The map is ordered by id, so a duplicate is found only by a full scan. Scan and insertion
  // share one lock; otherwise two threads could both add the same path.
  for (const auto& [id, existing] : items_) {
    // path == compares component by component.
    if (existing.subdomain == item.subdomain && existing.path == item.path) return {id, false};
  }
  // Copied first, since the next line moves the item away and the result still needs its id.
  std::string id = item.id;
  items_.emplace(id, std::move(item));
  return {std::move(id), true};
}

std::optional<ShareItem> ShareItems::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  ShareItem item = std::move(it->second);
  items_.erase(it);
  return item;
}

void ShareItems::count_download(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The item may have been removed meanwhile; operator[] would bring it back as an empty entry.
  if (auto it = items_.find(id); it != items_.end()) ++it->second.downloads;
}

std::vector<ShareItem> ShareItems::snapshot() const {
  std::vector<ShareItem> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(items_.size());
    for (const auto& [id, item] : items_) out.push_back(item);
  }
  // Sorts the copies after the lock is released, so that other threads don't wait for it.
  sort_for_display(
      out, [](const ShareItem& item) { return item.is_folder; },
      [](const ShareItem& item) -> const std::string& { return item.name; });
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> ShareItems::counters() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  out.reserve(items_.size());
  for (const auto& [id, item] : items_) out.emplace_back(id, item.downloads);
  return out;
}

bool ShareItems::empty() const {
  std::lock_guard lock(mutex_);
  return items_.empty();
}

size_t ShareItems::count_on_subdomain(const std::string& subdomain) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(items_.begin(), items_.end(), [&](const auto& kv) {
    return kv.second.subdomain == subdomain;
  }));
}

std::optional<std::string> BrowseId::get() const {
  std::lock_guard lock(mutex_);
  return id_;
}

void BrowseId::set(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
}

}  // namespace oxlet
