#include "core/app.hpp"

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

}  // namespace oxlet
