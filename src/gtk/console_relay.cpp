#include "gtk/console_relay.hpp"

#include <cstdio>
#include <string>

#include "bridge/page_console.hpp"
#include "bridge/shell_script.hpp"

namespace oxlet {

namespace {

// Registered with a reply only for the JSCValue signature; the page expects
// no answer, and WebKit answers `undefined` on its own.
gboolean on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                            gpointer) {
  if (!jsc_value_is_string(value)) return TRUE;
  gchar* raw = jsc_value_to_string(value);
  auto line = console_line(raw ? raw : "");
  g_free(raw);
  if (line) {
    std::fwrite(line->data(), 1, line->size(), stderr);
    std::fflush(stderr);
  }
  return TRUE;
}

}  // namespace

void relay_page_console(WebKitUserContentManager* content) {
  const std::string handler(kConsoleHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_console_message), nullptr);
  const std::string allow_pattern = std::string(kAppScheme) + "://*/*";
  const char* allow[] = {allow_pattern.c_str(), nullptr};
  const std::string source = console_user_script();
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace oxlet
