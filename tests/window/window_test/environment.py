"""What every window case stands on: the case registry and its checks, and an
environment of its own (a temporary HOME, an X server, a window manager,
WebKitWebDriver and the app) whose processes all end with the case."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import uuid

TITLE = "OXLET Client v0.3.x-rc"
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(pred, timeout=20.0, what="condition", step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def tagged_pids(tag):
    """Processes whose environment carries the case's tag."""
    found = []
    needle = ("OXLET_WINDOW_TEST_TAG=" + tag).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if needle in f.read().split(b"\0") and pid_alive(int(name)):
                    found.append(int(name))
        except OSError:
            pass
    return found


class Env:
    def __init__(self, bin_dir, app):
        self.bin_dir = bin_dir
        self.app = app
        self.tmp = tempfile.mkdtemp(prefix="oxlet-window-")
        self.tag = uuid.uuid4().hex
        self.groups = []
        self.driver_url = None
        self.session = None
        self.cleanups = []
        self.artifacts = os.path.join(bin_dir, "artifacts")
        os.makedirs(self.artifacts, exist_ok=True)
        self.env = dict(os.environ)
        for d in ("home", "data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.tmp, d), mode=0o700)
        self.env.update({
            "HOME": os.path.join(self.tmp, "home"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.tmp, "runtime"),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
        })
        for k in ("WAYLAND_DISPLAY", "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"):
            self.env.pop(k, None)

    # -- processes -------------------------------------------------------
    def spawn(self, argv, tagged=True, **kw):
        env = dict(self.env)
        if tagged:
            env["OXLET_WINDOW_TEST_TAG"] = self.tag
        p = subprocess.Popen(argv, env=env, start_new_session=True, stdin=subprocess.DEVNULL,
                             **kw)
        self.groups.append(p)
        return p

    def run(self, argv, **kw):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=20, **kw)

    def start_x(self, screen="1280x1024x24"):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
            pass_fds=(w,), start_new_session=True, stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.groups.append(self.xvfb)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 15
        while not data.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise Failure("Xvfb did not start")
            chunk = os.read(r, 64)
            if not chunk:
                raise Failure("Xvfb exited")
            data += chunk
        os.close(r)
        self.env["DISPLAY"] = ":" + data.decode().strip()
        # Openbox now and then fails to open a display that has just come up;
        # start it again when it has exited.
        wm = [self.spawn(["openbox", "--sm-disable"], tagged=False, stderr=subprocess.DEVNULL)]

        def wm_up():
            if self.run(["wmctrl", "-m"]).returncode == 0:
                return True
            if wm[-1].poll() is not None and len(wm) < 3:
                wm.append(self.spawn(["openbox", "--sm-disable"], tagged=False,
                                     stderr=subprocess.DEVNULL))
            return False
        wait_until(wm_up, what="openbox")

    def start_driver(self):
        port = free_port()
        self.driver_log = open(os.path.join(self.tmp, "driver.log"), "w")
        self.spawn(["WebKitWebDriver", "--host=127.0.0.1", f"--port={port}"],
                   stdout=self.driver_log, stderr=subprocess.STDOUT)
        self.driver_url = f"http://127.0.0.1:{port}"

        def up():
            try:
                self.http("GET", "/status", timeout=1)
                return True
            except (OSError, Failure):
                return False
        wait_until(up, what="WebKitWebDriver")

    def http(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.driver_url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise Failure(f"WebDriver {method} {path}: {e.code} {e.read()[:500]!r}")

    def new_session(self, binary=None):
        binary = binary or os.path.join(self.bin_dir, "oxlet-webdriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        answer = self.http("POST", "/session", caps, timeout=30)
        self.session = answer["value"]["sessionId"]
        # A script waits for the page's load first: as long as the wait for
        # a load below, which on a busy machine has taken more than 5 s.
        self.http("POST", f"/session/{self.session}/timeouts",
                  {"script": 20000, "pageLoad": 20000, "implicit": 0})
        wait_until(lambda: self.js("return document.readyState") == "complete", what="page load")
        return self.session

    def js(self, script, *args):
        return self.http("POST", f"/session/{self.session}/execute/sync",
                         {"script": script, "args": list(args)})["value"]

    def app_pid(self):
        """The app process: the tagged process running the test build."""
        for pid in tagged_pids(self.tag):
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if os.path.basename(exe) in ("oxlet-webdriver", "oxlet"):
                return pid
        return None

    def window_id(self):
        r = self.run(["xdotool", "search", "--name", "^" + TITLE + "$"])
        ids = r.stdout.split()
        return ids[0] if ids else None

    def geometry(self, wid):
        out = self.run(["xwininfo", "-id", wid]).stdout
        get = lambda key: int(out.split(key)[1].split()[0])
        return get("Width:"), get("Height:")

    def screenshot(self, name):
        self.run(["import", "-window", "root", os.path.join(self.artifacts, name)])

    def close(self):
        if self.session:
            try:
                self.http("DELETE", f"/session/{self.session}", timeout=5)
            except Exception:
                pass
        for p in reversed(self.groups):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # Whatever escaped its group (the app under the driver, web processes).
        for pid in tagged_pids(self.tag):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for cleanup in reversed(self.cleanups):
            cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)


def start(env, session=True, screen="1280x1024x24"):
    env.start_x(screen)
    env.start_driver()
    if session:
        env.new_session()


def app_wrapper(env):
    """A script for the driver to start in place of the test build: it keeps
    the app's standard error in app.err and its exit status in app.status.
    Returns the script and those two files."""
    status_file = os.path.join(env.tmp, "app.status")
    err_file = os.path.join(env.tmp, "app.err")
    wrapper = os.path.join(env.tmp, "app-wrapper")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{os.path.join(env.bin_dir, "oxlet-webdriver")}" "$@" 2>"{err_file}"\n'
                f'echo $? > "{status_file}"\n')
    os.chmod(wrapper, 0o755)
    return wrapper, err_file, status_file


def window_geometry(env, wid):
    out = env.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])
