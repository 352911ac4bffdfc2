#pragma once
// How the page gets a channel to the native side: a named script message
// handler and the script that uses it, both for the top frame of the app's
// own origin only, so no other frame can post to it or learn what the script
// holds.

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace oxlet {

// WebKit's "script-message-with-reply-received" handler; registered with a
// reply for its JSCValue signature even where the page expects no answer.
using PageMessageHandler = gboolean (*)(WebKitUserContentManager* content, JSCValue* value,
                                        WebKitScriptMessageReply* reply, gpointer data);

// Registers the handler `name` of `content`, connects `on_message` with
// `data` to it, and injects `script` at document start. Main thread, before
// the view loads its page.
void add_page_handler(WebKitUserContentManager* content, std::string_view name,
                      PageMessageHandler on_message, gpointer data, const std::string& script);

}  // namespace oxlet
