#pragma once
// The one table of commands the page can call, and the dispatcher that decodes
// a call's arguments and runs it where its entry says.

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include "base/json.hpp"

#include "core/args.hpp"

namespace oxlet {

class App;

// A command's JSON result (null when there is nothing to return), or the one
// text the page shows.
using CommandResult = std::expected<Json, std::string>;

// Runs at once on the calling (main) thread.
using SyncHandler = CommandResult (*)(App&, const Args&);
// Runs as a task on the task pool; the call is answered when it ends.
using AsyncHandler = boost::asio::awaitable<CommandResult> (*)(App&, Args);
// Runs on the runtime's in-order thread, after every call of this kind that
// arrived before it has ended; answered from there. For commands that may
// wait long and whose effects must keep the order of their calls.
struct InOrderHandler {
  CommandResult (*run)(App&, const Args&);
};

struct Command {
  std::string_view name;
  std::span<const ArgSpec> args;
  std::variant<SyncHandler, AsyncHandler, InOrderHandler> handler;
};

// The commands of the app, defined in commands.cpp.
std::span<const Command> command_table();

class Dispatcher {
 public:
  using Reply = std::move_only_function<void(CommandResult)>;

  Dispatcher(App& app, std::span<const Command> table) : app_(app), table_(table) {}
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Answers through `reply` exactly once: before returning for a synchronous
  // command or a refused call, from the task pool for an asynchronous one,
  // from the in-order thread for an in-order one.
  void call(std::string_view name, const Json& args, Reply reply);

  // Blocks until no asynchronous or in-order command is running.
  void wait_idle();

 private:
  // The count of running asynchronous and in-order commands. Shared with
  // each of them, so a command that has answered can still count itself out
  // after whoever waited for its answer has destroyed the dispatcher.
  struct Running {
    std::mutex mutex;
    std::condition_variable idle;
    size_t count = 0;

    void count_out() {
      std::lock_guard lock(mutex);
      if (--count == 0) idle.notify_all();
    }
  };

  static boost::asio::awaitable<void> run_async(App& app, AsyncHandler handler, Args args,
                                                Reply reply, std::shared_ptr<Running> running);

  App& app_;
  std::span<const Command> table_;
  const std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

}  // namespace oxlet
