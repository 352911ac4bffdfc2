#pragma once
// The page's side of a window, whatever draws it: the shell's token, the
// check that a call comes from the app's page, routing a call to the command
// dispatcher or the URL opener, answering on the main thread, and the queue
// that hands the core's events to the page in the order they were emitted.
// A backend supplies only what is its own (BridgeHost) and forwards the
// page's messages here.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"

namespace oxlet {

// A call's JSON result, or the one text the page shows.
using BridgeResult = std::expected<Json, std::string>;

// What a window backend gives the session.
class BridgeHost {
 public:
  // Runs `job` on the main thread from the main loop, never inside this
  // call, after every job posted before it. Any thread.
  virtual void post_to_main(std::move_only_function<void()> job) = 0;
  // Runs `script` in the page, when there is one. Main thread.
  virtual void eval(const std::string& script) = 0;
  // Hands `url` to the system's opener. Main thread.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;

 protected:
  virtual ~BridgeHost() = default;
};

class BridgeSession {
 public:
  using Reply = std::move_only_function<void(BridgeResult)>;
  // Runs command `cmd` with `args` and answers through the reply exactly
  // once, on any thread: the dispatcher's call.
  using Call = std::function<void(std::string_view cmd, const Json& args, Reply reply)>;

  // Draws the token. On the main thread, which it answers on from then on.
  explicit BridgeSession(BridgeHost& host);
  ~BridgeSession();
  BridgeSession(const BridgeSession&) = delete;
  BridgeSession& operator=(const BridgeSession&) = delete;

  // Where page calls go; set before the page can call.
  void set_call(Call call) { call_ = std::move(call); }

  // The per-process secret that only the shell's own script carries.
  const std::string& token() const { return token_; }

  // One message the page posted: `page_uri` is the address of the view that
  // posted it ("" when it has none), `message` its text (nothing when the
  // page posted something else). Answers through `answer` exactly once, on
  // the main thread: before returning for a refusal, a URL and a synchronous
  // command, from the main loop for a command that answers from another
  // thread. Main thread.
  void receive(std::string_view page_uri, std::optional<std::string_view> message, Reply answer);

  // Queues the event for the page; a burst is handed over in one main-loop
  // job, in emission order. Any thread.
  void emit(std::string_view event, const Json& payload);

  // From here on events are dropped. Main thread.
  void close();
  bool closed() const;

 private:
  // Outlives the session in the jobs it posted.
  struct Events {
    std::mutex mutex;
    bool closed = false;
    bool flush_posted = false;
    std::vector<std::string> scripts;  // in emission order
  };
  static void flush(const std::shared_ptr<Events>& events, BridgeHost& host);
  void answer_on_main(Reply answer, BridgeResult result);

  BridgeHost& host_;
  const std::thread::id main_thread_;
  std::string token_;
  Call call_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

}  // namespace oxlet
