"""One name from the menu entry to the window: the installed menu entry's name
is its icon's and its StartupWMClass, and the window of the installed app
carries it as its X11 class (under Xvfb, read with xprop) and as the app_id
it sends a Wayland compositor (under a headless weston, read from the
client's WAYLAND_DEBUG trace).

Run inside dbus-run-session; every process it starts ends with it.

usage: identity_test.py BUILD_DIR
"""

import configparser
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TITLE = "OXLET Client v0.3.x-rc"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class Processes:
    def __init__(self):
        self.started = []

    def start(self, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, start_new_session=True, **kw)
        self.started.append(p)
        return p

    def end_all(self):
        for p in self.started:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.wait(timeout=30)


def installed_entry(stage):
    entries = glob.glob(os.path.join(stage, "usr/share/applications/*.desktop"))
    check(len(entries) == 1, f"one menu entry installed: {entries}")
    name = os.path.basename(entries[0])[: -len(".desktop")]
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(entries[0], encoding="utf-8")
    entry = parser["Desktop Entry"]
    check(entry.get("Icon") == name, f"Icon={entry.get('Icon')} in {name}.desktop")
    check(entry.get("StartupWMClass") == name,
          f"StartupWMClass={entry.get('StartupWMClass')} in {name}.desktop")
    icons = os.path.join(stage, "usr/share/icons/hicolor")
    check(os.path.isfile(os.path.join(icons, "scalable/apps", name + ".svg")), "no scalable icon")
    for size in (48, 64, 128, 256):
        png = os.path.join(icons, f"{size}x{size}/apps", name + ".png")
        check(os.path.isfile(png), f"no {size}x{size} icon")
        with open(png, "rb") as f:
            head = f.read(24)
        width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
        check((width, height) == (size, size), f"{png} is {width}x{height}")
    return name


def x11_class(procs, app, env):
    r, w = os.pipe()
    procs.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x900x24", "-nolisten", "tcp"],
                env, pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = ":" + f.readline().strip()
    env = dict(env, DISPLAY=display, GDK_BACKEND="x11")
    procs.start([app], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def window():
        out = subprocess.run(["xdotool", "search", "--name", "^" + re.escape(TITLE) + "$"],
                             env=env, capture_output=True, text=True).stdout.split()
        return out[0] if out else None

    wid = wait_until(window, 60, "the window under Xvfb")
    return subprocess.run(["xprop", "-id", wid, "WM_CLASS"], env=env, capture_output=True,
                          text=True, check=True).stdout.strip()


def wayland_app_id(procs, app, env):
    socket = "oxlet-identity"
    procs.start(["weston", "--backend=headless-backend.so", "--socket=" + socket,
                 "--idle-time=0"], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], socket)), 60,
               "weston's socket")
    env = dict(env, WAYLAND_DISPLAY=socket, GDK_BACKEND="wayland", WAYLAND_DEBUG="1")
    env.pop("DISPLAY", None)
    p = procs.start([app], env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # The trace names each request as it is sent: "... -> xdg_toplevel@N.set_app_id("…")".
    deadline = time.monotonic() + 60
    for line in p.stderr:
        m = re.search(r"-> xdg_toplevel@\d+\.set_app_id\((.*)\)", line)
        if m:
            return m.group(0), m.group(1)
        check(time.monotonic() < deadline, "no set_app_id within 60 s")
    raise Failure("the app ended before it sent set_app_id")


def main():
    build = sys.argv[1]
    check(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run inside dbus-run-session")
    procs = Processes()
    with tempfile.TemporaryDirectory(prefix="oxlet-identity-") as root:
        stage = os.path.join(root, "stage")
        subprocess.run(["cmake", "--install", build, "--prefix", "/usr"], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, DESTDIR=stage))
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=os.path.join(root, "home"),
                   XDG_DATA_HOME=os.path.join(root, "data"),
                   XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_RUNTIME_DIR=runtime)
        env.pop("WAYLAND_DISPLAY", None)
        app = os.path.join(stage, "usr/bin/oxlet")
        try:
            name = installed_entry(stage)
            wm_class = x11_class(procs, app, env)
            print(wm_class)
            check(wm_class == f'WM_CLASS(STRING) = "{name}", "{name}"',
                  f"the window's class is not {name}: {wm_class}")
            procs.end_all()
            request, app_id = wayland_app_id(procs, app, env)
            print(request)
            check(app_id == f'"{name}"', f"the window's app_id is not {name}: {request}")
        except Failure as e:
            print(f"identity: FAILED: {e}", file=sys.stderr)
            return 1
        finally:
            procs.end_all()
    print("identity: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
