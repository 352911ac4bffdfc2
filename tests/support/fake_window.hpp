#pragma once
// A window that records what the core asks of it and answers from scripted
// values. Used by the tests and by oxlet-harness.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/window.hpp"

namespace oxlet::test {

class FakeWindow : public Window {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  // The calls that can be scripted to fail.
  enum class Call { ScaleFactor, InnerSize, SetInnerSize, CopyText };

  // `on_event`, when given, sees every event as it is emitted (under the
  // window's lock, so in emission order).
  explicit FakeWindow(std::function<void(const Event&)> on_event = {});

  void emit(std::string_view event, Json payload) override;
  bool has_main_window() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<PhysicalSize, std::string> inner_size() override;
  std::expected<void, std::string> set_inner_size(PhysicalSize size) override;
  std::expected<void, std::string> copy_text(const std::string& text) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  bool pick(PickKind kind, std::move_only_function<void(PickOutcome)> done) override;

  // Scripting. Picks are answered from the queue, on a thread of their own;
  // with an empty queue the request is refused (as if the panel never opened).
  void set_main_window(bool present);
  void set_scale_factor(double scale);
  void set_inner_size_value(PhysicalSize size);
  void queue_pick(PickOutcome outcome);
  // From now on `call` fails with `error`; nullopt makes it succeed again.
  void set_error(Call call, std::optional<std::string> error);

  // Recordings.
  std::vector<Event> events() const;
  std::vector<PhysicalSize> resizes() const;
  std::vector<std::string> clipboard() const;
  std::vector<std::string> opened_urls() const;
  std::vector<PickKind> picks() const;

 private:
  mutable std::mutex mutex_;
  std::function<void(const Event&)> on_event_;
  bool main_window_ = true;
  double scale_ = 1.0;
  PhysicalSize size_{468, 800};
  std::deque<PickOutcome> pick_queue_;
  std::map<Call, std::string> errors_;
  std::vector<Event> events_;
  std::vector<PhysicalSize> resizes_;
  std::vector<std::string> clipboard_;
  std::vector<std::string> urls_;
  std::vector<PickKind> picks_;
};

}  // namespace oxlet::test
