#pragma once
// The web view's place in the window. A window the user cannot resize is
// never lower than what its child asks for, and the height is the page's to
// choose (resize_window). WebKit asks for no height until its web process is
// replaced; from then on it asks for its contents' height (measured: the
// window's height when the process ended), which held the window at that
// height. The holder asks for no size of its own and gives the view all of
// its room.

#include <gtk/gtk.h>

namespace oxlet {

// A container for one child. Main thread.
GtkWidget* view_holder_new();

}  // namespace oxlet
