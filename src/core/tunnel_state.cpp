/*
 * Maps each id to a serial, a process handle and a listing, all behind one mutex. A start calls
 * reserve, spawns its process without the lock, then passes the handle and its serial to
 * register_process; when the process ends, its watcher calls remove_own and then reaped. Stopping
 * erases the entry at once, so a late call with an old serial finds no entry or another serial and
 * changes nothing there. The count of unreaped processes is kept apart from the entries, so
 * wait_all_reaped also covers processes already erased.
 */
#include "core/tunnel_state.hpp"

#include <algorithm>

#include "base/fault.hpp"

namespace oxlet {

std::optional<std::uint64_t> TunnelState::reserve(const std::string& id,
                                                  std::optional<TunnelListing> listing) {
  std::lock_guard lock(mutex_);
  if (entries_.contains(id)) return std::nullopt;
  std::uint64_t serial = next_serial_++;
  entries_.emplace(id, Entry{serial, nullptr, std::move(listing)});
  return serial;
}

void TunnelState::release(const std::string& id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end() && it->second.serial == serial) {
    entries_.erase(it);
  }
}

TunnelState::Registered TunnelState::register_process(const std::string& id, std::uint64_t serial,
                                                      std::unique_ptr<ChildHandle> handle,
                                                      const std::atomic<bool>& quitting) {
  std::lock_guard lock(mutex_);
  // Counted before the kill paths too: a refused process is still reaped by its starter, and
  // reaped treats a count of zero as fatal.
  ++unreaped_;
  auto it = entries_.find(id);
  bool ours = it != entries_.end() && it->second.serial == serial;
  // stop_all sets the flag before it takes the lock, so a registration either sees the flag here
  // or is already in the map for stop_every to kill.
  if (quitting.load(std::memory_order_seq_cst)) {
    (void)handle->kill();
    if (ours) entries_.erase(it);
    return Registered::Quitting;
  }
  // If serial 4 was stopped and the id reserved again as 5, the start holding 4 kills its own
  // process and leaves entry 5 alone.
  if (!ours) {
    (void)handle->kill();
    return Registered::Stopped;
  }
  it->second.handle = std::move(handle);
  return Registered::Yes;
}

std::expected<void, std::string> TunnelState::stop(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  // Taken out before the erase would destroy it. Null means the start is still under way;
  // register_process will then return Stopped.
  auto handle = std::move(it->second.handle);
  entries_.erase(it);
  if (handle) return handle->kill();
  return {};
}

void TunnelState::mark_connected(const std::string& id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.serial == serial && it->second.listing) {
    it->second.listing->connected = true;
  }
}

TunnelState::Removal TunnelState::remove_own(const std::string& id, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return Removal::Absent;
  if (it->second.serial != serial) return Removal::Newer;
  entries_.erase(it);
  return Removal::Own;
}

void TunnelState::remove_config_unless_held(const std::string& id,
                                            const std::function<void()>& remove) {
  std::lock_guard lock(mutex_);
  // The callback runs with the mutex held, so it must not call back into this object.
  if (!entries_.contains(id)) remove();
}

void TunnelState::reaped(const std::string& id, const std::function<void()>& remove_config) {
  std::lock_guard lock(mutex_);
  if (unreaped_ == 0) fatal("a process reaped twice");
  --unreaped_;
  if (!entries_.contains(id)) remove_config();
  if (unreaped_ == 0) all_reaped_.notify_all();
}

bool TunnelState::wait_all_reaped(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, which reaped needs to lower the count.
  return all_reaped_.wait_for(lock, timeout, [&] { return unreaped_ == 0; });
}

void TunnelState::stop_all(std::atomic<bool>& quitting) {
  quitting.exchange(true, std::memory_order_seq_cst);
  stop_every();
}

void TunnelState::stop_every() {
  std::lock_guard lock(mutex_);
  auto all = std::move(entries_);
  entries_.clear();
  for (auto& [id, entry] : all) {
    if (entry.handle) (void)entry.handle->kill();
  }
  // `all` goes here, still under the lock: stdin pipes close with the handles.
}

std::vector<RunningTunnel> TunnelState::running_tunnels() {
  std::vector<std::pair<std::uint64_t, RunningTunnel>> found;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, entry] : entries_) {
      if (entry.handle && entry.listing) found.push_back({entry.serial, {id, *entry.listing}});
    }
  }
  // The map iterates by id; sorting by serial puts "b" started as 1 ahead of "a" started as 2.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RunningTunnel> out;
  for (auto& [serial, tunnel] : found) out.push_back(std::move(tunnel));
  return out;
}

bool TunnelState::contains(const std::string& id) {
  std::lock_guard lock(mutex_);
  return entries_.contains(id);
}

std::vector<int> TunnelState::pids() {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  for (auto& [id, entry] : entries_) {
    if (entry.handle) out.push_back(entry.handle->pid());
  }
  return out;
}

}  // namespace oxlet
