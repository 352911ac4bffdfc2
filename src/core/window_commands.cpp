#include "core/window_commands.hpp"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <functional>
#include <utility>

#include "base/fault.hpp"
#include "base/utf8.hpp"
#include "core/app.hpp"

namespace oxlet {

namespace asio = boost::asio;

namespace {

// The physical content height for `height` logical pixels: rounded up, never
// below 0 or above what 32 bits hold.
std::uint64_t physical_height(std::int64_t height, double scale) {
  if (!std::isfinite(scale) || scale <= 0) {
    fatal("window reported the scale factor " + std::to_string(scale));
  }
  const double wanted = std::ceil(static_cast<double>(height) * scale);
  return static_cast<std::uint64_t>(std::clamp(wanted, 0.0, 4294967295.0));
}

// The chosen paths as the page gets them, or the rename message; the first
// path that is not UTF-8 decides.
CommandResult picked_paths(PickOutcome outcome) {
  Json paths = Json::array();
  if (!outcome) return paths;
  for (std::string& path : *outcome) {
    if (!is_valid_utf8(path)) return std::unexpected(std::string(kPickedPathNotUtf8));
    paths.push_back(std::move(path));
  }
  return paths;
}

// The sending end of a one-shot channel to a waiting coroutine. Destroyed
// without a send, it closes the channel and the waiter gets "channel closed".
class PickSender {
 public:
  using Deliver = std::move_only_function<void(CommandResult)>;

  explicit PickSender(Deliver deliver) : deliver_(std::move(deliver)) {}
  PickSender(PickSender&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  PickSender& operator=(PickSender&&) = delete;
  ~PickSender() {
    if (deliver_) deliver_(std::unexpected(std::string("channel closed")));
  }

  void send(CommandResult result) { std::exchange(deliver_, nullptr)(std::move(result)); }

 private:
  Deliver deliver_;
};

asio::awaitable<CommandResult> pick(App& app, PickKind kind) {
  // A named initiation: g++ 12 destroys temporaries in co_await operands twice.
  auto initiation = [&app, kind](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    // Posted, never run inline: the waiter resumes on its own executor even
    // when the window refuses the request before pick() returns.
    PickSender sender([handler = std::move(handler), ex](CommandResult result) mutable {
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
    BlockingPool& workers = app.runtime().commands();
    // The panel closes on the main thread; checking the paths happens on a
    // worker so the window never waits on it. A refused request drops
    // `done` and the sender with it, which closes the channel.
    app.window().pick(kind, [sender = std::move(sender), &workers](PickOutcome outcome) mutable {
      workers.post([sender = std::move(sender), outcome = std::move(outcome)]() mutable {
        sender.send(picked_paths(std::move(outcome)));
      });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CommandResult)>(
      initiation, asio::use_awaitable);
}

}  // namespace

CommandResult resize_window(App& app, const Args& args) {
  Window& window = app.window();
  if (!window.has_main_window()) return std::unexpected(std::string("no main window"));
  auto scale = window.scale_factor();
  if (!scale) return std::unexpected(std::move(scale.error()));
  auto size = window.inner_size();
  if (!size) return std::unexpected(std::move(size.error()));
  const std::uint64_t height = physical_height(args.integer("height"), *scale);
  if (height > kMaxWindowHeight) {
    return std::unexpected("window height " + std::to_string(height) +
                           " px is more than the window system can take (" +
                           std::to_string(kMaxWindowHeight) + " px)");
  }
  auto resized = window.set_inner_size({size->width, static_cast<std::uint32_t>(height)});
  if (!resized) return std::unexpected(std::move(resized.error()));
  return nullptr;
}

CommandResult copy_text(App& app, const Args& args) {
  auto copied = app.window().copy_text(args.text("text"));
  if (!copied) return std::unexpected(std::move(copied.error()));
  return nullptr;
}

asio::awaitable<CommandResult> pick_shared_files(App& app, Args) {
  co_return co_await pick(app, PickKind::Files);
}

asio::awaitable<CommandResult> pick_shared_folder(App& app, Args) {
  co_return co_await pick(app, PickKind::Folder);
}

}  // namespace oxlet
