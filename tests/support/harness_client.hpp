#pragma once
// Drives a running oxlet-harness line by line, for tests that must react to
// what the native side says (answers and events) while it runs.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace oxlet::test {

class HarnessClient {
 public:
  // Starts build/tests/oxlet-harness (or `program`, a copy of it elsewhere)
  // with these variables set on top of ours.
  explicit HarnessClient(std::vector<std::pair<std::string, std::string>> env,
                         std::string program = "");
  // Closes its input and waits for it to end (killing it after a while).
  ~HarnessClient();
  HarnessClient(const HarnessClient&) = delete;
  HarnessClient& operator=(const HarnessClient&) = delete;

  // Sends one command; returns the id used.
  int send(const std::string& cmd, const Json& args);
  // Sends a command and waits for its answer.
  Json call(const std::string& cmd, const Json& args,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The answer to `id` ({"id":…,"ok"|"err":…}), waiting for it; null on timeout.
  Json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first output line not yet taken that satisfies `match`, waiting for
  // it; null on timeout. Lines before it stay available.
  Json take(const std::function<bool(const Json&)>& match,
            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Takes the next event with this name (and, if given, this payload id).
  Json take_event(const std::string& name, const std::optional<std::string>& id = std::nullopt,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every line seen so far, taken or not.
  std::vector<Json> seen() const;

  // Ends input; waits for the exit code (-1 when a signal ended it).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill_hard();
  pid_t pid() const { return pid_; }

 private:
  void read_loop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Json> pending_;
  std::vector<Json> seen_;
  bool closed_ = false;
  bool reaped_ = false;
};

}  // namespace oxlet::test
