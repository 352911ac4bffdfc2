#pragma once
// The web view's context menu, replaced by the entries the bridge decides on
// (context_menu_entries): WebKit's own would offer Back, Reload, new windows
// and downloads, in English.

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace oxlet {

// Connects to the view's "context-menu"; "Копировать ссылку" hands the link
// to `copy_text`, the clipboard path of the copy_text command. Main thread.
void attach_context_menu(WebKitWebView* view, std::function<void(const std::string&)> copy_text);

}  // namespace oxlet
