#include "core/dispatcher.hpp"

#include "core/app.hpp"

namespace oxlet {

void Dispatcher::call(std::string_view name, const Json& args, Reply reply) {
  const Command* cmd = nullptr;
  for (const Command& c : table_) {
    if (c.name == name) {
      cmd = &c;
      break;
    }
  }
  if (!cmd) {
    reply(std::unexpected("command " + std::string(name) + " not found"));
    return;
  }
  auto decoded = decode_args(cmd->name, cmd->args, args);
  if (!decoded) {
    reply(std::unexpected(std::move(decoded.error())));
    return;
  }
  if (auto* sync = std::get_if<SyncHandler>(&cmd->handler)) {
    reply((*sync)(app_, *decoded));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  if (auto* in_order = std::get_if<InOrderHandler>(&cmd->handler)) {
    // Posted here, on the calling thread, so the jobs queue in call order.
    app_.runtime().in_order().post([this, run = in_order->run, args = std::move(*decoded),
                                    reply = std::move(reply)]() mutable {
      reply(run(app_, args));
      finished();
    });
    return;
  }
  app_.runtime().spawn(
      run_async(std::get<AsyncHandler>(cmd->handler), std::move(*decoded), std::move(reply)));
}

boost::asio::awaitable<void> Dispatcher::run_async(AsyncHandler handler, Args args, Reply reply) {
  CommandResult result = co_await handler(app_, std::move(args));
  reply(std::move(result));
  finished();
}

void Dispatcher::finished() {
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace oxlet
