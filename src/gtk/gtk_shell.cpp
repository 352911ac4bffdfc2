#include "gtk/gtk_shell.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/fault.hpp"
#include "base/utf8.hpp"
#include "bridge/bridge_message.hpp"
#include "bridge/shell_script.hpp"
#include "core/dispatcher.hpp"
#include "gtk/console_relay.hpp"
#include "gtk/context_menu.hpp"
#include "gtk/page_handler.hpp"
#include "gtk/reload_rules.hpp"
#include "gtk/view_holder.hpp"
#include "page_bundle/page_files.hpp"

namespace oxlet {

namespace {

constexpr const char* kTitle = "OXLET Client v0.3.x-rc";
constexpr int kInitialWidth = 468;
constexpr int kInitialHeight = 800;
// The page's own background (--bg in page/styles.css): the window and the
// view show it until the page paints, not the theme's light grey.
constexpr const char* kPageBackground = "#0f1417";
// X11 sizes are 16-bit; a larger request would end the app with an X error.
constexpr std::uint64_t kMaxPhysicalSide = 32767;

// A page call waiting for its answer. Holds WebKit's reply and the page's
// JavaScript context, which the answer's value is made in.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(PendingReply&& o) noexcept
      : reply_(std::exchange(o.reply_, nullptr)), context_(std::exchange(o.context_, nullptr)) {}
  PendingReply& operator=(PendingReply&&) = delete;
  ~PendingReply() {
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
  }

  // Main thread only.
  void answer(const BridgeResult& result) {
    if (result) {
      std::string text = result->dump(-1, ' ', false, Json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_string(context_, text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_,
                                                       to_valid_utf8(result.error()).c_str());
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

using MainJob = std::move_only_function<void()>;

bool is_web_link(std::string_view uri) { return is_openable_url(uri); }

// No developer tools, no swipe through the history, no window a script opens
// on its own.
WebKitSettings* new_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  return settings;
}

void paint_page_background(GtkWindow* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string window_css =
      std::string("window { background-color: ") + kPageBackground + "; }";
  gtk_css_provider_load_from_data(css, window_css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace

struct GtkShell::PickRequest {
  PickKind kind;
  std::move_only_function<void(PickOutcome)> done;
};

GtkShell::GtkShell(ShellOptions options)
    : options_(options),
      main_thread_(std::this_thread::get_id()),
      drops_([this](std::string_view event, Json payload) { emit(event, std::move(payload)); }) {}

GtkShell::~GtkShell() = default;

void GtkShell::set_dispatcher(Dispatcher* dispatcher) {
  session_.set_call(
      [dispatcher](std::string_view cmd, const Json& args, BridgeSession::Reply reply) {
        dispatcher->call(cmd, args, std::move(reply));
      });
}

void GtkShell::check_main_thread(const char* what) const {
  if (std::this_thread::get_id() != main_thread_) {
    fatal(std::string(what) + " called off the main thread");
  }
}

// The window is built the way a small web view engine is: the web context
// (data folders, the app scheme, automation), the page's channels, the
// view's settings, the view with its navigation rules, what the view adds to
// the window (drops, menu, reload keys), then the window around it.
void GtkShell::activate(GtkApplication* app) {
  check_main_thread("activate");
  if (window_) {
    gtk_window_present(window_);
    return;
  }
  build_view();
  attach_view_features();
  build_window(app);
  webkit_web_view_load_uri(view_, std::string(kAppStartUri).c_str());
}

WebKitWebContext* GtkShell::new_web_context() {
  // WebKit's own data and cache stay in the folders named "oxlet" where they
  // always were, apart from the app's data directory, which the application
  // id names (WebKit would take the program's name, which is that id now).
  gchar* data = g_build_filename(g_get_user_data_dir(), "oxlet", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), "oxlet", nullptr);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache,
                                      "hsts-cache-directory", data, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  if (options_.allow_automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return context;
}

WebKitUserContentManager* GtkShell::new_page_channels() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Top frame of the app's own origin only: no other frame learns the token.
  add_page_handler(content, kBridgeHandler, on_message, this, shell_user_script(session_.token()));
  relay_page_console(content);
  return content;
}

void GtkShell::build_view() {
  WebKitWebContext* context = new_web_context();
  WebKitUserContentManager* content = new_page_channels();
  WebKitSettings* settings = new_view_settings();
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", options_.allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  GdkRGBA background;
  if (!gdk_rgba_parse(&background, kPageBackground)) fatal("bad page background colour");
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  if (options_.allow_automation) {
    // WebDriver's DELETE /session closes the view; the app then ends as if
    // its window had been closed.
    g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  }
}

void GtkShell::attach_view_features() {
  drops_.attach(GTK_WIDGET(view_));
  attach_context_menu(view_, [this](const std::string& text) { (void)copy_text(text); });
  // A literal: its view is NUL-terminated.
  attach_reload_rules(view_, kAppStartUri.data());
}

void GtkShell::build_window(GtkApplication* app) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, kTitle);
  gtk_window_set_default_size(window_, kInitialWidth, kInitialHeight);
  gtk_window_set_resizable(window_, FALSE);
  paint_page_background(window_);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
  GtkWidget* holder = view_holder_new();
  gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), holder);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void GtkShell::close() {
  check_main_thread("close");
  if (window_) gtk_window_close(window_);
}

void GtkShell::shut_down() {
  check_main_thread("shut_down");
  session_.close();
}

void GtkShell::on_window_destroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->window_ = nullptr;
  s->view_ = nullptr;
}

void GtkShell::on_view_close(WebKitWebView*, gpointer self) {
  static_cast<GtkShell*>(self)->close();
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageFile file = resolve_page_file(path ? path : "/");
  const std::string type(file.content_type);
  const gsize size = file.body.size();

  auto* body = new std::string(std::move(file.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // Without explicit headers fetch() sees no Content-Type.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", page_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShell*>(self)->handle_message(value, reply);
  return TRUE;
}

void GtkShell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  std::optional<std::string> text;
  if (jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  session_.receive(uri ? uri : "", text,
                   [pending = PendingReply(reply, jsc_value_get_context(value))](
                       BridgeResult result) mutable { pending.answer(result); });
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
  // Nothing else loads in the window (no other site, no dropped file, no new
  // window); a web link the user followed opens in the system browser.
  const bool followed =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  if (followed && is_web_link(uri)) {
    // There is no page element to show a failure in; the link just stays.
    (void)static_cast<GtkShell*>(self)->open_url(std::string(uri));
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* GtkShell::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShell*>(self)->view_;
}

void GtkShell::emit(std::string_view event, Json payload) { session_.emit(event, payload); }

void GtkShell::post_to_main(MainJob job) {
  // Safe from any thread; sources of one priority run in the order added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<MainJob*>(p))();
        return G_SOURCE_REMOVE;
      },
      new MainJob(std::move(job)), [](gpointer p) { delete static_cast<MainJob*>(p); });
}

void GtkShell::eval(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool GtkShell::has_main_window() {
  check_main_thread("has_main_window");
  return window_ != nullptr;
}

std::expected<double, std::string> GtkShell::scale_factor() {
  check_main_thread("scale_factor");
  if (!window_) return std::unexpected("no main window");
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

std::expected<PhysicalSize, std::string> GtkShell::inner_size() {
  check_main_thread("inner_size");
  if (!window_) return std::unexpected("no main window");
  const auto scale = static_cast<std::uint32_t>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0)) * scale,
                      static_cast<std::uint32_t>(std::max(height, 0)) * scale};
}

std::expected<void, std::string> GtkShell::set_inner_size(PhysicalSize size) {
  check_main_thread("set_inner_size");
  if (!window_) return std::unexpected("no main window");
  const auto scale = static_cast<std::uint64_t>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  // GTK sizes are logical; round up so the content is never cut short, and
  // stay within what GTK (at least 1) and X11 take.
  auto logical = [&](std::uint32_t physical) {
    std::uint64_t v = (static_cast<std::uint64_t>(physical) + scale - 1) / scale;
    return static_cast<int>(std::clamp<std::uint64_t>(v, 1, kMaxPhysicalSide / scale));
  };
  const int width = logical(size.width);
  const int height = logical(size.height);
  // A non-resizable window keeps its default size as min and max; resize
  // alone cannot shrink it.
  gtk_window_set_default_size(window_, width, height);
  gtk_window_resize(window_, width, height);
  return {};
}

std::expected<void, std::string> GtkShell::copy_text(const std::string& text) {
  check_main_thread("copy_text");
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected("the clipboard is not available");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

std::expected<void, std::string> GtkShell::open_url(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "the URL could not be opened";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  return {};
}

bool GtkShell::pick(PickKind kind, std::move_only_function<void(PickOutcome)> done) {
  if (session_.closed()) return false;
  auto* request = new PickRequest{kind, std::move(done)};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, open_panel, request, nullptr);
  return true;
}

gboolean GtkShell::open_panel(gpointer p) {
  auto* request = static_cast<PickRequest*>(p);
  const bool files = request->kind == PickKind::Files;
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(
      nullptr, nullptr,
      files ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), files);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(panel), TRUE);
  g_signal_connect(panel, "response", G_CALLBACK(on_panel_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
  return G_SOURCE_REMOVE;
}

void GtkShell::on_panel_response(GtkNativeDialog* panel, gint response, gpointer p) {
  auto* request = static_cast<PickRequest*>(p);
  PickOutcome outcome;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(panel));
    for (GSList* n = names; n; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
    g_slist_free_full(names, g_free);
    outcome = std::move(paths);
  }
  g_object_unref(panel);
  auto done = std::move(request->done);
  delete request;
  // The outcome is cheap to hand over; the core turns it into the answer.
  done(std::move(outcome));
}

}  // namespace oxlet
