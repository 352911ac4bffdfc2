/*
 * Finds and stores CRCs through one hash map over two recency lists, one per size class. Each map
 * entry keeps an iterator to its list node, so a hit moves the node to the front without a search.
 */
#include "archive/checksum_cache.hpp"

namespace oxlet {

// At least 1, since remember() calls back() on a list whose size equals the capacity.
ChecksumCache::ChecksumCache(std::size_t capacity, std::chrono::nanoseconds settle)
    : capacity_(capacity == 0 ? 1 : capacity), settle_ns_(settle.count()) {}

ChecksumCache& ChecksumCache::shared() {
  static ChecksumCache cache;
  return cache;
}

std::size_t ChecksumCache::Hash::operator()(const FileIdentity& f) const noexcept {
  std::uint64_t h = 0xcbf29ce484222325;
  for (std::uint64_t v :
       {f.device, f.inode, static_cast<std::uint64_t>(f.size),
        static_cast<std::uint64_t>(f.modified), static_cast<std::uint64_t>(f.changed)}) {
    h = (h ^ v) * 0x100000001b3;
    // Multiplication carries only upwards, so this folds high bits back into the low ones.
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

std::optional<std::uint32_t> ChecksumCache::find(const FileIdentity& file) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(file);
  if (found == entries_.end()) return std::nullopt;
  Order& order = order_of(file);
  order.splice(order.begin(), order, found->second.place);
  ++hits_;
  return found->second.crc;
}

void ChecksumCache::remember(const FileIdentity& file, std::uint32_t crc, std::int64_t began) {
  // With a settle of 3 s and a read begun at 10 s, a change at 7 s is remembered, one at 8 s is
  // not.
  if (file.changed > began - settle_ns_) return;
  std::lock_guard lock(mutex_);
  Order& order = order_of(file);
  if (const auto found = entries_.find(file); found != entries_.end()) {
    found->second.crc = crc;
    order.splice(order.begin(), order, found->second.place);
    return;
  }
  if (order.size() == capacity_) {
    // The map goes first, while the key it is given still lives in the list node.
    entries_.erase(order.back());
    order.pop_back();
  }
  order.push_front(file);
  entries_.emplace(file, Entry{crc, order.begin()});
}

std::uint64_t ChecksumCache::hits() const {
  std::lock_guard lock(mutex_);
  return hits_;
}

std::size_t ChecksumCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace oxlet
