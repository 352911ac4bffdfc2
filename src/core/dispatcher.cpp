/*
 * Looks a command up by name, decodes its arguments and runs it by handler kind: inline, on the
 * in-order thread or as a coroutine. Unknown names and bad arguments are answered before any
 * handler runs. The shared Running count ties the deferred commands to wait_idle.
 */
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
    // Counted before the work is handed over; otherwise wait_idle could see zero while a job is
    // still queued.
    std::lock_guard lock(running_->mutex);
    ++running_->count;
  }
  if (auto* in_order = std::get_if<InOrderHandler>(&cmd->handler)) {
    // Posted here, on the calling thread, so the jobs queue in call order.
    // Like an asynchronous command, the job holds nothing of the dispatcher.
    app_.runtime().in_order().post([&app = app_, run = in_order->run, args = std::move(*decoded),
                                    reply = std::move(reply), running = running_]() mutable {
      reply(run(app, args));
      running->count_out();
    });
    return;
  }
  app_.runtime().spawn(run_async(app_, std::get<AsyncHandler>(cmd->handler), std::move(*decoded),
                                 std::move(reply), running_));
}

// Static and taking its parameters by value, so the coroutine frame owns what it needs after call
// returns. Only app is a reference and must outlive the task.
boost::asio::awaitable<void> Dispatcher::run_async(App& app, AsyncHandler handler, Args args,
                                                   Reply reply, std::shared_ptr<Running> running) {
  CommandResult result = co_await handler(app, std::move(args));
  reply(std::move(result));
  // Counting out comes after the reply, so wait_idle returns only once the answer has been
  // delivered.
  running->count_out();
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(running_->mutex);
  running_->idle.wait(lock, [this] { return running_->count == 0; });
}

}  // namespace oxlet
