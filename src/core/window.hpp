#pragma once
// What the core needs from the window it lives in. The GTK backend implements
// it for the real app; tests and the harness use a recording fake. Nothing in
// the core knows which one it talks to.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/json.hpp"

namespace oxlet {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

enum class PickKind {
  Files,   // several files, no folders
  Folder,  // one folder, no files
};

// The raw outcome of an open panel: the chosen paths as the file system gives
// them (bytes, not yet checked for UTF-8), or nothing when the user cancelled.
using PickOutcome = std::optional<std::vector<std::string>>;

class Window {
 public:
  virtual ~Window() = default;

  // Sends an event to the page. Callable from any thread; never waits for the
  // page, and events from one thread arrive in the order emitted.
  virtual void emit(std::string_view event, Json payload) = 0;

  // The rest is called on the main thread only.

  // False once the window `main` is gone.
  virtual bool has_main_window() = 0;
  // Physical pixels per logical pixel.
  virtual std::expected<double, std::string> scale_factor() = 0;
  // The content area in physical pixels.
  virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
  virtual std::expected<void, std::string> set_inner_size(PhysicalSize size) = 0;

  virtual std::expected<void, std::string> copy_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

  // Asks the main thread to open an open panel. `done` runs exactly once, on a
  // thread of the window's choosing, when the panel closes. Returns false when
  // the request could not be delivered (the panel will never open and `done`
  // is dropped unrun). Callable from any thread.
  virtual bool pick(PickKind kind, std::move_only_function<void(PickOutcome)> done) = 0;
};

}  // namespace oxlet
