#pragma once
// Start-up shared by every front end (the window app and the harness): what
// the process sets first, then the native side in its order of registration.

#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace oxlet {

// The first thing a front end does, on its main thread: the standard streams
// are open, a closed pipe or connection fails a write instead of ending the
// process, internal faults abort with a message, and the main thread is named
// where that is allowed.
void prepare_process();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (part of
// prepare_process). Started with one closed, the process would get it for the
// next descriptor it opens: a child's output pipe landing on 1 is left
// close-on-exec by the child's dup2(1, 1), and the child loses that stream.
void open_standard_streams();

// Raises the soft limit of open descriptors to the hard limit (part of
// prepare_process).
void raise_descriptor_limit();

// Large blocks (128 KiB and more) mapped on their own and handed back to the
// system when freed, however large the blocks freed before (part of
// prepare_process).
void keep_large_blocks_apart();

// The runtime, the managed state over `window` and `token_store` (tunnels,
// shares, the share operations lock) and the command dispatcher, built in
// that order once the window's features exist.
struct NativeSide {
  explicit NativeSide(Window& window, TokenStore& token_store = no_token_store())
      : app(window, runtime, token_store), dispatcher(app, command_table()) {}
  // Stops the task pool and waits for the blocking jobs before the app and
  // the task pool's context go. A job that does not end (a read on a stalled
  // network mount) would run on freed state: the process ends at once instead.
  ~NativeSide();
  NativeSide(const NativeSide&) = delete;
  NativeSide& operator=(const NativeSide&) = delete;

  Runtime runtime;
  App app;
  Dispatcher dispatcher;
};

}  // namespace oxlet
