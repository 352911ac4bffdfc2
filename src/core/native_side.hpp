#pragma once
// Start-up shared by every front end (the window app and the harness): what
// the process sets first, then the native side in its order of registration.

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace oxlet {

// The first thing a front end does, on its main thread: a closed pipe or
// connection fails a write instead of ending the process, internal faults
// abort with a message, and the main thread is named where that is allowed.
void prepare_process();

// The runtime, the managed state over `window` (tunnels, shares, the share
// operations lock) and the command dispatcher, built in that order once the
// window's features exist.
struct NativeSide {
  explicit NativeSide(Window& window) : app(window, runtime), dispatcher(app, command_table()) {}
  NativeSide(const NativeSide&) = delete;
  NativeSide& operator=(const NativeSide&) = delete;

  Runtime runtime;
  App app;
  Dispatcher dispatcher;
};

}  // namespace oxlet
