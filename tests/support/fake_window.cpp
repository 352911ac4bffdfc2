/*
 * Stands in for the real window: calls from the core are recorded and answered from values a test
 * has set beforehand. One mutex guards both the script and the recordings, so the core and the
 * test may use it from different threads. Recordings are handed out as copies, which later calls
 * don't change. Pick answers are the exception to answering in place, as they arrive on a separate
 * thread.
 */
#include "support/fake_window.hpp"

#include <thread>

namespace oxlet::test {

FakeWindow::FakeWindow(std::function<void(const Event&)> on_event)
    : on_event_(std::move(on_event)) {}

void FakeWindow::emit(std::string_view event, Json payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::move(payload)});
  // The callback runs with the mutex held, so it must not call any locking method of this window:
  // the mutex is not recursive and the thread would wait for itself.
  if (on_event_) on_event_(events_.back());
}

bool FakeWindow::has_main_window() {
  std::lock_guard lock(mutex_);
  return main_window_;
}

std::expected<double, std::string> FakeWindow::scale_factor() {
  std::lock_guard lock(mutex_);
  // A missing window is reported ahead of a scripted error, so set_error shows here only while the
  // main window is present.
  if (!main_window_) return std::unexpected("no main window");
  if (auto e = errors_.find(Call::ScaleFactor); e != errors_.end())
    return std::unexpected(e->second);
  return scale_;
}

std::expected<PhysicalSize, std::string> FakeWindow::inner_size() {
  std::lock_guard lock(mutex_);
  if (!main_window_) return std::unexpected("no main window");
  if (auto e = errors_.find(Call::InnerSize); e != errors_.end()) return std::unexpected(e->second);
  return size_;
}

std::expected<void, std::string> FakeWindow::set_inner_size(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  if (!main_window_) return std::unexpected("no main window");
  if (auto e = errors_.find(Call::SetInnerSize); e != errors_.end()) {
    return std::unexpected(e->second);
  }
  // Reached only on success, so resizes() leaves out refused requests, and inner_size() then
  // reports the new size.
  resizes_.push_back(size);
  size_ = size;
  return {};
}

std::expected<void, std::string> FakeWindow::copy_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto e = errors_.find(Call::CopyText); e != errors_.end()) return std::unexpected(e->second);
  clipboard_.push_back(text);
  return {};
}

std::expected<void, std::string> FakeWindow::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  return {};
}

bool FakeWindow::pick(PickKind kind, std::move_only_function<void(PickOutcome)> done) {
  PickOutcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is looked at, so picks() also lists requests that were refused.
    picks_.push_back(kind);
    if (pick_queue_.empty()) return false;
    // The outcome is moved out under the lock, but `done` runs without it and may call back into
    // this window. The thread is detached and nobody joins it, so whatever `done` uses must
    // outlive the call.
    outcome = std::move(pick_queue_.front());
    pick_queue_.pop_front();
  }
  // The real panel answers from another thread, later: so does the fake.
  std::thread([done = std::move(done), outcome = std::move(outcome)]() mutable {
    done(std::move(outcome));
  }).detach();
  return true;
}

void FakeWindow::set_main_window(bool present) {
  std::lock_guard lock(mutex_);
  main_window_ = present;
}

void FakeWindow::set_scale_factor(double scale) {
  std::lock_guard lock(mutex_);
  scale_ = scale;
}

void FakeWindow::set_inner_size_value(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  // Changes what inner_size() answers without adding to resizes(), which holds only what came
  // through set_inner_size().
  size_ = size;
}

void FakeWindow::queue_pick(PickOutcome outcome) {
  std::lock_guard lock(mutex_);
  pick_queue_.push_back(std::move(outcome));
}

void FakeWindow::set_error(Call call, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  if (error) {
    errors_[call] = std::move(*error);
  } else {
    errors_.erase(call);
  }
}

std::vector<FakeWindow::Event> FakeWindow::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<PhysicalSize> FakeWindow::resizes() const {
  std::lock_guard lock(mutex_);
  return resizes_;
}

std::vector<std::string> FakeWindow::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<std::string> FakeWindow::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<PickKind> FakeWindow::picks() const {
  std::lock_guard lock(mutex_);
  return picks_;
}

}  // namespace oxlet::test
