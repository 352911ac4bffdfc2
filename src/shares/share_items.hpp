#pragma once
// What the share registry shares with the file server: the items with their
// download counters, the file-browser switch and the browse link id. The
// server holds these handles and never takes the ShareState lock.
//
// Lock order: ShareState, then ShareItems, then BrowseId.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace oxlet {

struct ShareItem {
  std::string id;  // 22 characters of URL-safe Base64
  bool is_folder = false;
  std::string name;
  std::optional<std::uint64_t> size;  // files only, taken when shared
  std::uint64_t downloads = 0;
  std::string subdomain;
  std::filesystem::path path;  // canonical; never sent to the page

  // id, kind ("file" or "folder"), name, size, downloads, subdomain.
  Json to_json() const;
};

class ShareItems {
 public:
  std::optional<ShareItem> find(const std::string& id) const;

  struct Insertion {
    std::string id;
    bool inserted;  // false: an item with the same path and subdomain exists
  };
  // Inserts `item` unless one with an equal path on the same subdomain exists.
  Insertion insert(ShareItem item);
  std::optional<ShareItem> remove(const std::string& id);

  // +1 download on the item, if it is still shared.
  void count_download(const std::string& id);

  // Folders first, then by name in lower case, byte by byte.
  std::vector<ShareItem> snapshot() const;
  std::vector<std::pair<std::string, std::uint64_t>> counters() const;
  bool empty() const;
  size_t count_on_subdomain(const std::string& subdomain) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ShareItem> items_;
};

// The optional id of the page of all items, behind its own lock.
class BrowseId {
 public:
  std::optional<std::string> get() const;
  void set(std::optional<std::string> id);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

// The three handles, shared between ShareState and the file server.
struct ShareHandles {
  std::shared_ptr<ShareItems> items = std::make_shared<ShareItems>();
  std::shared_ptr<std::atomic<bool>> browse_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BrowseId> browse_id = std::make_shared<BrowseId>();
};

}  // namespace oxlet
