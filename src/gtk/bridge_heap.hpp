#pragma once
// The JavaScript heap of the app process, which holds nothing but the
// bridge's messages and answers.

namespace oxlet {

// Makes the app process's JavaScript engine collect its garbage after a small
// heap instead of the default. Call once at start-up, before WebKit or the
// bridge makes any JavaScript value; the page's own web process is not
// affected.
void limit_bridge_js_heap();

}  // namespace oxlet
