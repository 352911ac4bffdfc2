// oxlet: the desktop client. Shipped builds allow no automation; the window
// tests build their own main (tests/window/automation_main.cpp) that does.

#include "gtk/run_app.hpp"

int main() { return oxlet::run_app(oxlet::ShellOptions{.allow_automation = false}); }
