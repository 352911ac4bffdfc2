#pragma once
// The GTK 3 + WebKitGTK window behind the core's Window seam: the window
// `main`, the page served from the app scheme, the page's messages and
// events carried for the bridge session (BridgeSession), file drops,
// sizing, clipboard, the URL opener and the open panels.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <thread>

#include "bridge/bridge_session.hpp"
#include "core/window.hpp"
#include "gtk/drop_events.hpp"

namespace oxlet {

class Dispatcher;

struct ShellOptions {
  // Lets WebKit's WebDriver take the view. Only the test build sets it.
  bool allow_automation = false;
};

class GtkShell final : public Window, private BridgeHost {
 public:
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Page calls go here; set before the window is built.
  void set_dispatcher(Dispatcher* dispatcher);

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
  // Also the session's opener for the page's links.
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
  static gboolean open_panel(gpointer request);
  static void on_panel_response(GtkNativeDialog* dialog, gint response, gpointer request);

  // BridgeHost: a job for the main loop, a script for the page.
  void post_to_main(std::move_only_function<void()> job) override;
  void eval(const std::string& script) override;

  // The parts activate() builds the window from, in its order.
  WebKitWebContext* new_web_context();
  WebKitUserContentManager* new_page_channels();
  void build_view();
  void attach_view_features();
  void build_window(GtkApplication* app);

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void check_main_thread(const char* what) const;

  ShellOptions options_;
  std::thread::id main_thread_;
  BridgeSession session_{*this};
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  DropEvents drops_;
};

}  // namespace oxlet
