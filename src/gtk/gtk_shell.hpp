#pragma once
// The GTK 3 + WebKitGTK window behind the core's Window seam: the window
// `main`, the page served from the app scheme, the bridge that turns page
// calls into dispatcher calls and events into page scripts, file drops,
// sizing, clipboard, the URL opener and the open panels.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/window.hpp"
#include "gtk/drop_events.hpp"

namespace oxlet {

class Dispatcher;

struct ShellOptions {
  // Lets WebKit's WebDriver take the view. Only the test build sets it.
  bool allow_automation = false;
};

class GtkShell final : public Window {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Page calls go here; set before the window is built.
  void set_dispatcher(Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

  // Builds the window `main` in `app` and starts loading the page, or
  // presents it when it exists. Main thread.
  void activate(GtkApplication* app);
  // Asks the window to close, as its close button does. Main thread.
  void close();
  // From here on events are dropped and open panels refused. Main thread.
  void shut_down();

  void emit(std::string_view event, Json payload) override;
  bool has_main_window() override;
  std::expected<double, std::string> scale_factor() override;
  std::expected<PhysicalSize, std::string> inner_size() override;
  std::expected<void, std::string> set_inner_size(PhysicalSize size) override;
  std::expected<void, std::string> copy_text(const std::string& text) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
  bool pick(PickKind kind, std::move_only_function<void(PickOutcome)> done) override;

 private:
  struct PickRequest;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer self);
  static void on_window_destroy(GtkWidget* widget, gpointer self);
  static gboolean flush_events(gpointer self);
  static gboolean open_panel(gpointer request);
  static void on_panel_response(GtkNativeDialog* dialog, gint response, gpointer request);

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void check_main_thread(const char* what) const;

  ShellOptions options_;
  std::thread::id main_thread_;
  Dispatcher* dispatcher_ = nullptr;
  // The per-process secret of the injected script.
  std::string token_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  DropEvents drops_;

  std::atomic<bool> closed_{false};
  std::mutex events_mutex_;
  std::vector<std::string> pending_events_;  // scripts, in emission order
  guint flush_source_ = 0;
};

}  // namespace oxlet
