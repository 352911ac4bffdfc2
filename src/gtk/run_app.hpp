#pragma once
// The program: start-up, the event loop and shutdown around the GTK shell.

#include "gtk/gtk_shell.hpp"

namespace oxlet {

// Runs the app until its window closes; returns the exit status.
int run_app(ShellOptions options);

}  // namespace oxlet
