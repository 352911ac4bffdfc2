/*
 * Registers a page handler and its script, then writes each string the page posts to standard
 * error when console_line makes a line of it.
 */
#include "gtk/console_relay.hpp"

#include <cstdio>

#include "bridge/page_console.hpp"
#include "gtk/page_handler.hpp"

namespace oxlet {

namespace {

// The page expects no answer; WebKit answers `undefined` on its own.
gboolean on_console_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                            gpointer) {
  if (!jsc_value_is_string(value)) return TRUE;
  gchar* raw = jsc_value_to_string(value);
  auto line = console_line(raw ? raw : "");
  // The line is used after this free, so it must own its text.
  g_free(raw);
  if (line) {
    std::fwrite(line->data(), 1, line->size(), stderr);
    std::fflush(stderr);
  }
  return TRUE;
}

}  // namespace

void relay_page_console(WebKitUserContentManager* content) {
  add_page_handler(content, kConsoleHandler, on_console_message, nullptr, console_user_script());
}

}  // namespace oxlet
