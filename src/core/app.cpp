#include "core/app.hpp"

namespace oxlet {

namespace {

// A killed process is reaped within milliseconds.
constexpr std::chrono::milliseconds kReapWait{2000};

}  // namespace

void App::exit_routine() {
  tunnels_.stop_all(quitting_);
  // The watchers reap the killed processes and remove their configuration
  // files; what a stuck one leaves, the next start removes.
  (void)tunnels_.wait_all_reaped(kReapWait);
  // Downloads in progress are cut off, unlike when the last item goes.
  shares_.cancel_server();
}

}  // namespace oxlet
