#include "core/app.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <system_error>

namespace oxlet {

namespace {

// A killed process is reaped within milliseconds.
constexpr std::chrono::milliseconds kReapWait{2000};
// Walks, listings and scans end within their budgets; ZIP writers fail at
// their next send once the server has cut their connections.
constexpr std::chrono::milliseconds kDrainWait{3000};

}  // namespace

void App::exit_routine() {
  tunnels_.stop_all(quitting_);
  // The watchers reap the killed processes and remove their configuration
  // files; what a stuck one leaves, the next start removes.
  (void)tunnels_.wait_all_reaped(kReapWait);
  // Downloads in progress are cut off, unlike when the last item goes.
  shares_.cancel_server();
  // Blocking jobs still use the app and hand their results to the task pool:
  // they end here, while the task pool still runs the connections they feed.
  (void)runtime_.wait_blocking_idle(kDrainWait);
}

bool App::lock_data_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(data_dir_mutex_);
  if (data_dir_lock_) return true;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The directory itself is locked, so the lock adds no file of its own.
  UniqueFd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Released by the kernel when the process ends, however it ends.
  if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return false;
  data_dir_lock_ = std::move(held);
  return true;
}

}  // namespace oxlet
