#pragma once
// Native file drops on the web view, turned into the page events
// "drag-enter", "drag-leave" and "drag-drop" with the dropped paths. Drags of
// files from outside are taken before WebKit sees them, so the view never
// navigates to a dropped file; drags that start in the view itself and drags
// without file URIs are left to WebKit.

#include <gtk/gtk.h>

#include <functional>
#include <string_view>

#include "base/json.hpp"

namespace oxlet {

class DropEvents {
 public:
  using Emit = std::function<void(std::string_view event, Json payload)>;

  explicit DropEvents(Emit emit) : emit_(std::move(emit)) {}
  ~DropEvents();
  DropEvents(const DropEvents&) = delete;
  DropEvents& operator=(const DropEvents&) = delete;

  // Connects to the view's drag signals; main thread.
  void attach(GtkWidget* view);

 private:
  static gboolean on_motion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                            gpointer self);
  static void on_leave(GtkWidget* w, GdkDragContext* ctx, guint time, gpointer self);
  static gboolean on_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                          gpointer self);
  static void on_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data,
                      guint info, guint time, gpointer self);
  static gboolean on_leave_timeout(gpointer self);

  void cancel_leave();
  void reset();

  Emit emit_;
  bool inside_ = false;  // an outside file drag is over the view
  bool enter_sent_ = false;
  bool dropping_ = false;
  guint leave_timer_ = 0;
};

}  // namespace oxlet
