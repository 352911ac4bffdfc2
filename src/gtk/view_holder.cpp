/*
 * A GtkBin that reports zero as its minimum and natural size, yet hands its child the whole
 * allocation it receives. Class init installs these overrides for GTK's layout pass, so the
 * child's own request never travels up to the window.
 */
#include "gtk/view_holder.hpp"

namespace {

struct OxletViewHolder {
  GtkBin parent;
};

struct OxletViewHolderClass {
  GtkBinClass parent_class;
};

G_DEFINE_TYPE(OxletViewHolder, oxlet_view_holder, GTK_TYPE_BIN)

GtkSizeRequestMode holder_request_mode(GtkWidget*) { return GTK_SIZE_REQUEST_CONSTANT_SIZE; }

void holder_no_size(GtkWidget*, gint* minimum, gint* natural) {
  *minimum = 0;
  *natural = 0;
}

void holder_size_allocate(GtkWidget* widget, GtkAllocation* allocation) {
  gtk_widget_set_allocation(widget, allocation);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  // With no child, or a hidden one, recording the holder's own allocation is enough.
  if (!child || !gtk_widget_get_visible(child)) return;
  // GTK wants a child measured before it is placed.
  gtk_widget_get_preferred_size(child, nullptr, nullptr);
  gtk_widget_size_allocate(child, allocation);
}

void oxlet_view_holder_class_init(OxletViewHolderClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->get_request_mode = holder_request_mode;
  widget->get_preferred_width = holder_no_size;
  widget->get_preferred_height = holder_no_size;
  widget->size_allocate = holder_size_allocate;
}

void oxlet_view_holder_init(OxletViewHolder* self) {
  // Without a GdkWindow of its own the holder shares its parent's coordinates, which lets the
  // allocation pass to the child unchanged.
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
}

}  // namespace

namespace oxlet {

GtkWidget* view_holder_new() {
  return GTK_WIDGET(g_object_new(oxlet_view_holder_get_type(), nullptr));
}

}  // namespace oxlet
