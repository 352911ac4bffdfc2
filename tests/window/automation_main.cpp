// oxlet-webdriver: the app with WebDriver automation allowed, for the window
// tests only. On top of the shipped program it records the page's errors and,
// with OXLET_TEST_PROXY set, sends the view's network through a loopback
// stand-in of the service. It is built into build/tests/ beside the stand-in
// frpc, never beside the real one.

#include <cstdlib>

#include "gtk/run_app.hpp"

namespace {

// Records the page's console errors, uncaught errors, failed resource loads
// and unhandled rejections from the first script on, so a test can tell a
// clean load from one that only looks clean.
constexpr const char* kErrorCollector = R"JS((() => {
  const errors = [];
  Object.defineProperty(window, "__oxletTestErrors", { value: errors });
  const text = (v) => {
    if (v instanceof Error) return `${v.name}: ${v.message}`;
    if (typeof v === "object" && v !== null) {
      try { return JSON.stringify(v); } catch { return String(v); }
    }
    return String(v);
  };
  const original = console.error.bind(console);
  console.error = (...args) => {
    errors.push({ kind: "console.error", text: args.map(text).join(" ") });
    original(...args);
  };
  window.addEventListener("error", (e) => {
    if (e.target && e.target !== window) {
      errors.push({ kind: "resource", text: String(e.target.src || e.target.href || e.target.tagName) });
    } else {
      errors.push({ kind: "error", text: `${e.message} (${e.filename}:${e.lineno})` });
    }
  }, true);
  window.addEventListener("unhandledrejection", (e) => {
    errors.push({ kind: "unhandledrejection", text: text(e.reason) });
  });
})();)JS";

// Test runs only: with OXLET_TEST_PROXY set, the view's network goes through
// that loopback proxy (a stand-in of the service) and accepts its
// self-signed certificate. The view is realized before its first load.
gboolean on_view_realized(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!WEBKIT_IS_WEB_VIEW(object)) return TRUE;
  WebKitWebView* view = WEBKIT_WEB_VIEW(object);
  if (g_object_get_data(object, "oxlet-test-setup")) return TRUE;
  g_object_set_data(object, "oxlet-test-setup", GINT_TO_POINTER(1));

  WebKitUserScript* script =
      webkit_user_script_new(kErrorCollector, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);

  const char* proxy = std::getenv("OXLET_TEST_PROXY");
  if (proxy && *proxy) {
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view));
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           settings);
    webkit_network_proxy_settings_free(settings);
    webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
  }
  return TRUE;
}

void install_test_hooks() {
  gpointer widget_class = g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_view_realized,
                             nullptr, nullptr);
  g_type_class_unref(widget_class);
}

}  // namespace

int main() {
  install_test_hooks();
  return oxlet::run_app(oxlet::ShellOptions{.allow_automation = true});
}
