#pragma once
// The page's console errors and warnings, with their file and line, on the
// app's standard error, so a failing page shows in the user's log.

#include <webkit2/webkit2.h>

namespace oxlet {

// Injects the forwarding script into the app page's top frame of `content`
// and writes what it posts to standard error. Main thread, before the view
// loads its page.
void relay_page_console(WebKitUserContentManager* content);

}  // namespace oxlet
