#pragma once
// The registry of running frpc processes, tunnels and share proxies alike:
// tunnel id -> the process's handle, behind one lock. An id is reserved
// before its process starts, so two overlapping starts of one id can never
// both run a process, and every entry carries a serial so that a watcher
// removes only its own process, never a newer one under the same id.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"

namespace oxlet {

// What a page that lost its rows (a reload) needs to show a tunnel again.
struct TunnelListing {
  std::string subdomain;
  std::uint16_t local_port = 0;
  // Its process reported its proxy started: the row shows its public link.
  bool connected = false;
};

struct RunningTunnel {
  std::string id;
  TunnelListing listing;
};

class TunnelState {
 public:
  // Reserves `id` for a start: its serial, or nullopt when the id is taken.
  // A tunnel brings its listing; a share proxy has none and is never listed.
  std::optional<std::uint64_t> reserve(const std::string& id,
                                       std::optional<TunnelListing> listing = std::nullopt);
  // Gives up a reservation whose start failed before a process ran.
  void release(const std::string& id, std::uint64_t serial);

  enum class Registered { Yes, Quitting, Stopped };
  // Enters the started process under its reservation. With the quitting flag
  // set (read under the lock) or the reservation gone (stopped meanwhile),
  // the process is killed instead and the reservation dropped.
  Registered register_process(const std::string& id, std::uint64_t serial,
                              std::unique_ptr<ChildHandle> handle,
                              const std::atomic<bool>& quitting);

  // stop_tunnel: removes the id; kills its process, if it has one, while the
  // lock is held. An unknown id is fine.
  std::expected<void, std::string> stop(const std::string& id);

  // The process of this reservation reported its proxy started; a newer
  // process under the id is not marked by an older one's late line.
  void mark_connected(const std::string& id, std::uint64_t serial);

  enum class Removal { Own, Absent, Newer };
  // A watcher whose process ended: removes the entry only if it is still its own.
  Removal remove_own(const std::string& id, std::uint64_t serial);

  // Runs `remove` (which removes the id's configuration file) under the lock
  // unless a start or a process holds `id`: then the file is theirs. Starts
  // reserve their id before they write the file, so nothing can write it
  // meanwhile.
  void remove_config_unless_held(const std::string& id, const std::function<void()>& remove);

  // Every process given to register_process is reaped once, by its watcher,
  // which then calls this: the process can read no file any more, so its
  // configuration goes unless the id is held again.
  void reaped(const std::string& id, const std::function<void()>& remove_config);

  // Waits until every registered process has been reaped, at most `timeout`;
  // true when none is left.
  bool wait_all_reaped(std::chrono::milliseconds timeout);

  // The stop-all routine: sets the quitting flag, empties the registry and
  // kills every process in it, ignoring failures.
  void stop_all(std::atomic<bool>& quitting);
  // The same without the flag, for a sign-out: starts still on their way
  // find their reservation gone and kill their own process.
  void stop_every();

  // The tunnels whose process runs, share proxies left out, in start order.
  std::vector<RunningTunnel> running_tunnels();

  bool contains(const std::string& id);
  // Pids of the registered processes (for tests and diagnostics).
  std::vector<int> pids();

 private:
  struct Entry {
    std::uint64_t serial;
    std::unique_ptr<ChildHandle> handle;  // null while the start is in progress
    std::optional<TunnelListing> listing;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t next_serial_ = 1;
  // Processes started and not yet reaped, registered or not.
  std::size_t unreaped_ = 0;
  std::condition_variable all_reaped_;
};

}  // namespace oxlet
