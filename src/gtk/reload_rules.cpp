#include "gtk/reload_rules.hpp"

#include <gdk/gdkkeysyms.h>

namespace oxlet {

namespace {

// F5, Ctrl+R and Ctrl+Shift+R (and Ctrl+F5), whatever WebKit or GTK would do
// with them.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer) {
  const guint mods = event->state & gtk_accelerator_get_default_mod_mask();
  const guint key = gdk_keyval_to_lower(event->keyval);
  if (key == GDK_KEY_F5) return TRUE;
  const bool ctrl = (mods & ~GDK_SHIFT_MASK) == GDK_CONTROL_MASK;
  return ctrl && key == GDK_KEY_r ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer start_uri) {
  // Our own termination is no accident.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  webkit_web_view_load_uri(view, static_cast<const char*>(start_uri));
}

}  // namespace

void attach_reload_rules(WebKitWebView* view, const char* start_uri) {
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   const_cast<char*>(start_uri));
}

}  // namespace oxlet
