"""The real oxlet window under Xvfb, driven through WebKitGTK's WebDriver.

Run a case as `dbus-run-session --config-file=DIR/session-bus.conf -- python3
-m window_test --bin-dir DIR --app APP CASE` with tests/window on PYTHONPATH; `--list` prints the cases. Every
case starts its own X server, window manager, WebDriver and app (the test
build oxlet-webdriver, which sits beside the stand-in frpc), in process
groups of their own, and kills all of them at the end, also on failure.

  environment  the case registry and its checks; the processes of a case
               (Xvfb, openbox, WebKitWebDriver, the app) and its WebDriver
               session
  page         scripts run in the page, and driving it: clicks, reloads,
               settling, the errors it collected, the fitted window
  service      a loopback stand-in of the service's API and the session the
               app stores
  shell_cases  the shell and the window, with the test build alone
  page_cases   the final page, against the stand-in service
"""
