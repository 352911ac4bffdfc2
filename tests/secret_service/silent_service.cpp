// secret-service-silent: takes the Secret Service's name on the session bus
// and never answers a call, as a keyring daemon that hangs looks to its
// clients. Prints "ready" once the name is its own; runs until killed.

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Every call that arrives is dropped before GDBus could answer it, even with
// an error; the rest (the bus's own answers) goes through.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "secret-service-silent: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!reply) {
    std::fprintf(stderr, "secret-service-silent: %s\n", error->message);
    return 1;
  }
  guint32 owner = 0;
  g_variant_get(reply, "(u)", &owner);
  if (owner != 1) {
    std::fprintf(stderr, "secret-service-silent: the name has another owner\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
