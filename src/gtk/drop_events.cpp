#include "gtk/drop_events.hpp"

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace oxlet {

namespace {

// GTK 3 emits drag-leave just before drag-drop; the "left" event waits this
// long and is cancelled when a drop follows.
constexpr guint kLeaveDelayMs = 50;

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag of files from another program (or another window of ours that is not
// the view); the view's own drags stay WebKit's.
bool is_outside_file_drag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

Json paths_payload(GtkSelectionData* data) {
  Json paths = Json::array();
  gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr;
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (!path) continue;  // not a local file (an http link, say)
    // Paths travel as JSON text; a name that is not UTF-8 cannot be named to
    // the page without changing it, so it is left out.
    if (is_valid_utf8(path)) paths.push_back(std::string(path));
    g_free(path);
  }
  g_strfreev(uris);
  Json payload = Json::object();
  payload["paths"] = std::move(paths);
  return payload;
}

}  // namespace

DropEvents::~DropEvents() { cancel_leave(); }

void DropEvents::attach(GtkWidget* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

void DropEvents::cancel_leave() {
  if (leave_timer_) g_source_remove(leave_timer_);
  leave_timer_ = 0;
}

void DropEvents::reset() {
  cancel_leave();
  inside_ = false;
  enter_sent_ = false;
  dropping_ = false;
}

gboolean DropEvents::on_motion(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time,
                               gpointer self) {
  auto* d = static_cast<DropEvents*>(self);
  if (!is_outside_file_drag(ctx)) return FALSE;
  d->cancel_leave();
  if (!d->inside_) {
    d->inside_ = true;
    d->enter_sent_ = false;
    d->dropping_ = false;
    // The paths go with "drag-enter"; they arrive in drag-data-received.
    gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  }
  GdkDragAction actions = gdk_drag_context_get_actions(ctx);
  GdkDragAction action =
      (actions & GDK_ACTION_COPY) ? GDK_ACTION_COPY : gdk_drag_context_get_suggested_action(ctx);
  gdk_drag_status(ctx, action, time);
  return TRUE;
}

void DropEvents::on_leave(GtkWidget* w, GdkDragContext*, guint, gpointer self) {
  auto* d = static_cast<DropEvents*>(self);
  if (!d->inside_) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  d->cancel_leave();
  d->leave_timer_ = g_timeout_add(kLeaveDelayMs, on_leave_timeout, d);
}

gboolean DropEvents::on_leave_timeout(gpointer self) {
  auto* d = static_cast<DropEvents*>(self);
  d->leave_timer_ = 0;
  const bool was_entered = d->enter_sent_;
  d->reset();
  if (was_entered) d->emit_("drag-leave", Json::object());
  return G_SOURCE_REMOVE;
}

gboolean DropEvents::on_drop(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time,
                             gpointer self) {
  auto* d = static_cast<DropEvents*>(self);
  if (!d->inside_ || !is_outside_file_drag(ctx)) return FALSE;
  d->cancel_leave();
  d->dropping_ = true;
  gtk_drag_get_data(w, ctx, uri_list_atom(), time);
  return TRUE;
}

void DropEvents::on_data(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                         guint, guint time, gpointer self) {
  auto* d = static_cast<DropEvents*>(self);
  if (gtk_drag_get_source_widget(ctx) != nullptr) return;
  // Data of an outside drag never reaches WebKit, also when it comes late.
  g_signal_stop_emission_by_name(w, "drag-data-received");
  if (!d->inside_) return;
  Json payload = paths_payload(data);
  if (d->dropping_) {
    if (!d->enter_sent_) d->emit_("drag-enter", payload);
    d->reset();
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    d->emit_("drag-drop", std::move(payload));
  } else if (!d->enter_sent_) {
    d->enter_sent_ = true;
    d->emit_("drag-enter", std::move(payload));
  }
}

}  // namespace oxlet
