#include "bridge/bridge_session.hpp"

#include <utility>
#include <variant>

#include "base/fault.hpp"
#include "base/random_id.hpp"
#include "bridge/bridge_message.hpp"
#include "bridge/shell_script.hpp"

namespace oxlet {

BridgeSession::BridgeSession(BridgeHost& host)
    : host_(host), main_thread_(std::this_thread::get_id()) {
  auto token = new_random_id();
  if (!token) fatal("no entropy for the bridge token: " + token.error());
  token_ = std::move(*token);
}

BridgeSession::~BridgeSession() {
  // A flush still queued finds the session gone and evaluates nothing.
  std::lock_guard lock(events_->mutex);
  events_->closed = true;
  events_->scripts.clear();
}

void BridgeSession::receive(std::string_view page_uri, std::optional<std::string_view> message,
                            Reply answer) {
  // The token proves the call came through the shell's own script, which
  // only the app page's top frame has; the view's address is checked too.
  if (!is_app_uri(page_uri) || !message) {
    answer(std::unexpected(std::string(kCallRefused)));
    return;
  }
  auto request = parse_bridge_message(*message, token_);
  if (!request) {
    answer(std::unexpected(std::move(request.error())));
    return;
  }
  if (auto* open = std::get_if<OpenUrlRequest>(&*request)) {
    auto opened = host_.open_url(open->url);
    answer(opened ? BridgeResult(Json(nullptr)) : std::unexpected(opened.error()));
    return;
  }
  if (!call_) fatal("a page call arrived before the dispatcher was set");
  auto& invoke = std::get<InvokeRequest>(*request);
  // The session and its host outlive every call: the backend stops the
  // command threads before it goes.
  call_(invoke.cmd, invoke.args, [this, answer = std::move(answer)](BridgeResult result) mutable {
    answer_on_main(std::move(answer), std::move(result));
  });
}

void BridgeSession::answer_on_main(Reply answer, BridgeResult result) {
  // A synchronous command is answered at once, before anything queued.
  if (std::this_thread::get_id() == main_thread_) {
    answer(std::move(result));
    return;
  }
  host_.post_to_main([answer = std::move(answer), result = std::move(result)]() mutable {
    answer(std::move(result));
  });
}

void BridgeSession::emit(std::string_view event, const Json& payload) {
  std::string script = event_script(event, payload);
  std::lock_guard lock(events_->mutex);
  if (events_->closed) return;
  events_->scripts.push_back(std::move(script));
  // One flush for a burst; it keeps the order of the queue.
  if (!events_->flush_posted) {
    events_->flush_posted = true;
    host_.post_to_main([events = events_, &host = host_] { flush(events, host); });
  }
}

void BridgeSession::flush(const std::shared_ptr<Events>& events, BridgeHost& host) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(events->mutex);
    if (events->closed) return;
    batch.swap(events->scripts);
    events->flush_posted = false;
  }
  for (const std::string& script : batch) host.eval(script);
}

void BridgeSession::close() {
  std::lock_guard lock(events_->mutex);
  events_->closed = true;
  events_->scripts.clear();
}

bool BridgeSession::closed() const {
  std::lock_guard lock(events_->mutex);
  return events_->closed;
}

}  // namespace oxlet
