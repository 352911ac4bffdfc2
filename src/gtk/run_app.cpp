#include "gtk/run_app.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>

#include "base/fault.hpp"
#include "core/native_side.hpp"
#include "core/saved_auth.hpp"
#include "core/tunnels.hpp"
#include "gtk/bridge_heap.hpp"
#include "secret_service/secret_service_store.hpp"

namespace oxlet {

namespace {

struct Running {
  GtkShell& shell;
  App& app;
};

// Once, in the instance that will show the window: configuration files of
// an earlier run that was killed, whole or half-written, still hold the
// token. Only the copy that holds the data directory's lock sweeps. A token
// that auth.json still holds goes to the secret store, ahead of any command.
void on_startup(GApplication*, gpointer app) {
  (void)sweep_data_dir_at_startup(*static_cast<App*>(app));
  move_saved_token_at_startup(*static_cast<App*>(app));
}

void on_activate(GApplication* gapp, gpointer shell) {
  static_cast<GtkShell*>(shell)->activate(GTK_APPLICATION(gapp));
}

// The exit handler: runs once, after the last window has closed.
void on_shutdown(GApplication*, gpointer running) {
  auto* r = static_cast<Running*>(running);
  r->shell.shut_down();
  r->app.exit_routine();
}

// SIGTERM, SIGINT and SIGHUP close the window like its close button, so the
// exit handler runs.
gboolean on_stop_signal(gpointer shell) {
  static_cast<GtkShell*>(shell)->close();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_app(ShellOptions options) {
  prepare_process();
  limit_bridge_js_heap();
  if (!options.allow_automation) {
    // WebKit opens its remote inspector in any build when these are set.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }

  // One name for the window and the menu entry (packaging/): the Wayland
  // app_id is the program's name, the X11 class its name and class.
  g_set_prgname(OXLET_APP_ID);
  // No display (none set, or not reachable) is the user's situation to
  // hear of, not a fault of ours.
  if (!gtk_init_check(nullptr, nullptr)) {
    warn("cannot open the display; set DISPLAY or WAYLAND_DISPLAY to the desktop's");
    return 1;
  }
  gdk_set_program_class(OXLET_APP_ID);
  GtkApplication* gapp = gtk_application_new(OXLET_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  if (!gapp) fatal("building the application failed: no GtkApplication");

  // The window's features (URL opener, child processes through the runtime,
  // open panels, clipboard), then the managed state, then the dispatcher.
  GtkShell shell(options);
  SecretServiceStore token_store;
  NativeSide native(shell, token_store);
  shell.set_dispatcher(&native.dispatcher);

  Running running{shell, native.app};
  g_signal_connect(gapp, "startup", G_CALLBACK(on_startup), &native.app);
  g_signal_connect(gapp, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(gapp, "shutdown", G_CALLBACK(on_shutdown), &running);
  guint signal_sources[] = {g_unix_signal_add(SIGTERM, on_stop_signal, &shell),
                            g_unix_signal_add(SIGINT, on_stop_signal, &shell),
                            g_unix_signal_add(SIGHUP, on_stop_signal, &shell)};

  const int status = g_application_run(G_APPLICATION(gapp), 0, nullptr);

  for (guint id : signal_sources) g_source_remove(id);
  // Commands still running are abandoned; their answers have nowhere to go.
  native.runtime.stop();
  g_object_unref(gapp);
  return status;
}

}  // namespace oxlet
