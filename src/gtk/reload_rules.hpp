#pragma once
// When the page loads again. Native state outlives the page, and the page
// rebuilds itself from it, so a reload is safe but never wanted by itself:
// the keyboard's reload keys do nothing; a web process that ended
// unexpectedly, which would leave the window blank, brings the page back.

#include <webkit2/webkit2.h>

namespace oxlet {

// `start_uri`: what the window loads again; must outlive the view. Main thread.
void attach_reload_rules(WebKitWebView* view, const char* start_uri);

}  // namespace oxlet
