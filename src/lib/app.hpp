#pragma once
// Everything that lives as long as the process and that commands reach: the
// window seam, the runtime and the managed state.

#include <atomic>

#include "lib/runtime.hpp"
#include "lib/window.hpp"

namespace oxlet {

class App {
 public:
  App(Window& window, Runtime& runtime) : window_(window), runtime_(runtime) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Window& window() { return window_; }
  Runtime& runtime() { return runtime_; }

  // Set once by the exit routine, never cleared; starts that race with exit
  // read it and back out.
  bool quitting() const { return quitting_.load(std::memory_order_seq_cst); }

  // Everything the app does when its window closes. Runs on the main thread;
  // never fails half-way.
  void exit_routine();

 private:
  Window& window_;
  Runtime& runtime_;
  std::atomic<bool> quitting_{false};
};

}  // namespace oxlet
