/*
 * Sets up one page channel in a fixed order: the handler, the signal that delivers its messages,
 * then the script, so the receiver is in place before the script can run.
 */
#include "gtk/page_handler.hpp"

#include "bridge/shell_script.hpp"

namespace oxlet {

void add_page_handler(WebKitUserContentManager* content, std::string_view name,
                      PageMessageHandler on_message, gpointer data, const std::string& script) {
  const std::string handler(name);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  // The name becomes the signal's detail, so `on_message` hears this channel alone: for "x" the
  // signal is "script-message-with-reply-received::x".
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), data);
  const std::string allow_pattern = std::string(kAppScheme) + "://*/*";
  const char* allow[] = {allow_pattern.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  // The content manager keeps its own reference to the script.
  webkit_user_script_unref(user_script);
}

}  // namespace oxlet
