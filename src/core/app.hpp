#pragma once
// Everything that lives as long as the process and that commands reach: the
// window seam, the runtime and the managed state.

#include <atomic>
#include <filesystem>
#include <mutex>

#include "base/unique_fd.hpp"
#include "core/share_state.hpp"
#include "core/token_store.hpp"
#include "core/tunnel_state.hpp"
#include "core/window.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace oxlet {

class App {
 public:
  App(Window& window, Runtime& runtime, TokenStore& token_store = no_token_store())
      : window_(window), runtime_(runtime), token_store_(token_store) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Window& window() { return window_; }
  Runtime& runtime() { return runtime_; }
  // Where the session token is kept; used on the in-order thread only.
  TokenStore& token_store() { return token_store_; }
  // True the first time only: the token's fallback to auth.json is said once.
  bool first_token_fallback() { return !token_fallback_said_.exchange(true); }

  TunnelState& tunnels() { return tunnels_; }
  ShareState& shares() { return shares_; }
  // Serialises the share operations; always taken before any other lock.
  AsyncMutex& share_ops() { return share_ops_; }

  // Set once by the exit routine, never cleared; starts that race with exit
  // read it and back out.
  bool quitting() const { return quitting_.load(std::memory_order_seq_cst); }
  const std::atomic<bool>& quitting_flag() const { return quitting_; }

  // Everything the app does when its window closes: every frpc process is
  // killed and, once reaped, its configuration file removed; the file server
  // is cut off and the blocking jobs are waited for (a few seconds at most).
  // Runs on the main thread; never fails half-way.
  void exit_routine();

  // Takes an exclusive lock on the data directory `dir` (created if missing)
  // for as long as the app lives, unless another copy of the app holds it;
  // true when this one does. Only the holder sweeps the directory at
  // start-up. Any thread.
  bool lock_data_dir(const std::filesystem::path& dir);

 private:
  Window& window_;
  Runtime& runtime_;
  TokenStore& token_store_;
  std::atomic<bool> token_fallback_said_{false};
  TunnelState tunnels_;
  ShareState shares_;
  AsyncMutex share_ops_;
  std::atomic<bool> quitting_{false};
  std::mutex data_dir_mutex_;  // guards what follows
  UniqueFd data_dir_lock_;
};

}  // namespace oxlet
