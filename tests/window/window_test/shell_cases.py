#!/usr/bin/env python3
"""The real oxlet window under Xvfb, driven through WebKitGTK's WebDriver.

Run as `dbus-run-session -- python3 window_test.py --bin-dir DIR --app APP CASE`.
Every case starts its own X server, window manager, WebDriver and app (the
test build oxlet-webdriver, which sits beside the stand-in frpc), in process
groups of their own, and kills all of them at the end, also on failure.
"""

import argparse
import base64
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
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
        self.http("POST", f"/session/{self.session}/timeouts",
                  {"script": 20000, "pageLoad": 5000, "implicit": 0})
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


def page_fitted(env, wid, scale=1):
    """Waits until the page has fitted the window to its sign-in card, which
    it does once its start-up ends; returns the window's height in logical
    pixels. Cases that measure or move the window start from there."""
    fit = """return [innerHeight, Math.ceil(document.querySelector('.container')
        .getBoundingClientRect().height)]"""
    last = [None]

    def steady():
        inner, wanted = env.js(fit)
        now = (inner, env.geometry(wid))
        same = inner == wanted and now == last[0]
        last[0] = now
        return inner if same else None
    height = wait_until(steady, step=0.25, what=f"the window to fit the page ({last[0]})")
    check(env.geometry(wid) == (468 * scale, height * scale), f"window {env.geometry(wid)}")
    return height


# -- cases -----------------------------------------------------------------

@case
def page_loads(env):
    start(env)
    state = env.js("""return [location.href, document.title, typeof window.oxletShell,
                              Object.keys(window.oxletShell),
                              typeof window.webkit.messageHandlers.oxlet]""")
    check(state[0].startswith("oxlet://localhost/"), f"page address {state[0]}")
    check(state[2] == "object" and state[3] == ["invoke", "listen", "openUrl"],
          f"oxletShell {state}")
    check(env.js("return document.contentType") == "text/html", "index.html's content type")
    # The page is served with its policy: connections go only to the service's
    # API, so even its own files cannot be fetched, and the refusal names the
    # policy as delivered.
    refused = env.js("""return new Promise(done => {
        document.addEventListener('securitypolicyviolation',
            e => done([e.effectiveDirective, e.originalPolicy]), {once: true});
        fetch('/index.html').then(() => done(['fetched', '']), () => {});
    })""")
    check(refused[0] == "connect-src", f"own files fetched: {refused}")
    for directive in ("connect-src https://" + API_HOST + ";", "script-src 'self' 'sha256-",
                      "object-src 'none'", "base-uri 'none'"):
        check(directive in refused[1], f"policy without {directive!r}: {refused[1]}")
    wid = wait_until(env.window_id, what="the window titled " + TITLE)
    # Created 468 x 800, the window takes the sign-in card's height at once.
    height = page_fitted(env, wid)
    check(height < 800, f"fitted to the sign-in card: {height}")
    hints = env.run(["xprop", "-id", wid, "WM_NORMAL_HINTS"]).stdout
    check(f"minimum size: 468 by {height}" in hints and f"maximum size: 468 by {height}" in hints,
          "not user-resizable: " + hints)
    wm_class = env.run(["xprop", "-id", wid, "WM_CLASS"]).stdout
    check('"oxlet"' in wm_class, "the desktop entry's window class: " + wm_class)
    # Artefacts: the whole screen, and the page as the view renders it.
    env.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))"
           ".then(() => null)")
    time.sleep(1)
    env.screenshot("window.png")
    png = env.http("GET", f"/session/{env.session}/screenshot")["value"]
    with open(os.path.join(env.artifacts, "window-page.png"), "wb") as f:
        f.write(base64.b64decode(png))


def frame_luma(env, wid):
    """The mean and the largest luminance (0-255) of the window's pixels now."""
    r = subprocess.run(["import", "-window", wid, "ppm:-"], env=env.env, capture_output=True,
                       timeout=20)
    data = r.stdout
    if r.returncode != 0 or not data.startswith(b"P6"):
        return None
    # P6, width, height, 255, then RGB bytes.
    fields, at = [], 2
    while len(fields) < 3:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(int(data[at:end]))
        at = end
    pixels = data[at + 1:]
    # Every 7th pixel is plenty and keeps this quick.
    lumas = [(2126 * pixels[i] + 7152 * pixels[i + 1] + 722 * pixels[i + 2]) // 10000
             for i in range(0, len(pixels) - 2, 3 * 7)]
    return sum(lumas) / len(lumas), max(lumas)


@case
def no_light_flash(env):
    """From the moment it maps until the page has painted, the window is dark."""
    env.start_x()
    env.spawn([env.app], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wid = wait_until(lambda: env.run(["xdotool", "search", "--onlyvisible", "--name",
                                      "^" + TITLE + "$"]).stdout.split(),
                     step=0.005, what="the window to map")[0]
    # Frames until the page has painted (its text is light), and a little on.
    frames = []
    painted_at = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        luma = frame_luma(env, wid)
        if not luma:
            continue
        frames.append(luma)
        if luma[1] > 150 and painted_at is None:
            painted_at = time.monotonic()
        if painted_at is not None and time.monotonic() - painted_at > 0.5:
            break
    light = [i for i, (mean, _) in enumerate(frames) if mean > 80]
    check(not light, f"light frames {light} of {len(frames)}: {frames}")
    check(painted_at is not None, f"the page never painted: {frames[-3:]}")
    # Frames of the real window before the page painted, so a flash would
    # have been seen.
    blank = [f for f in frames if f[1] <= 150]
    check(blank, f"no frame before the page painted: {frames}")
    print(f"no_light_flash: {len(blank)} frames before the page painted, {len(frames)} in all; "
          f"mean luma at most {max(mean for mean, _ in frames):.1f}")
    env.screenshot("no-light-flash.png")


def harness_errors(env, calls):
    """The error texts the core gives for `calls` [(cmd, args)], from oxlet-harness."""
    lines = "".join(json.dumps({"id": i, "cmd": c, "args": a}) + "\n"
                    for i, (c, a) in enumerate(calls))
    r = subprocess.run([os.path.join(env.bin_dir, "oxlet-harness")], input=lines,
                       capture_output=True, text=True, timeout=20, env=env.env)
    out = {}
    for line in r.stdout.splitlines():
        j = json.loads(line)
        if "id" in j:
            out[j["id"]] = j.get("err")
    return [out.get(i) for i in range(len(calls))]


INVOKE = """const [cmd, args] = arguments;
return oxletShell.invoke(cmd, args).then(v => ({ok: v}), e => ({err: e, type: typeof e}));"""


@case
def command_round_trip(env):
    start(env)
    saved = env.js(INVOKE, "save_authtoken", {"domain": "example.com", "authtoken": "ключ \"x\""})
    check(saved == {"ok": None}, f"save_authtoken {saved}")
    loaded = env.js(INVOKE, "load_authtoken", {})
    check(loaded == {"ok": {"domain": "example.com", "authtoken": "ключ \"x\""}},
          f"load_authtoken {loaded}")
    stored = os.path.join(env.env["XDG_DATA_HOME"], "dev.oxlet.client", "auth.json")
    check(os.path.exists(stored) or any("auth.json" in f for _, _, fs in
                                        os.walk(env.env["XDG_DATA_HOME"]) for f in fs),
          "auth.json written under XDG_DATA_HOME")
    # Error texts reach the page exactly as the core words them.
    failing = [
        ("stop_tunnel", {}),
        ("start_tunnel", {"id": "t1", "domain": "d", "authtoken": "a",
                          "subdomain": "Плохой", "localPort": 8080}),
        ("resize_window", {"height": 612.5}),
        ("no_such_command", {}),
    ]
    expected = harness_errors(env, failing)
    for (cmd, args), want in zip(failing, expected):
        got = env.js(INVOKE, cmd, args)
        check(want is not None, f"the harness refuses {cmd}")
        check(got == {"err": want, "type": "string"}, f"{cmd}: page got {got!r}, core says {want!r}")
    # An asynchronous command answers through the main thread as well.
    shares = env.js(INVOKE, "start_share", {"paths": [], "subdomain": "a", "domain": "d",
                                            "authtoken": "t"})
    check("err" in shares and shares["type"] == "string", f"start_share {shares}")
    # Key order survives the bridge (WebDriver's own transport does not keep it).
    listed = env.js("return oxletShell.invoke('list_shares', {ignored: true}).then(JSON.stringify)")
    check(listed.startswith('{"browse_enabled":false,"browse_id":null,'), f"list_shares {listed}")


@case
def calls_from_other_frames_refused(env):
    start(env)
    refused = "call refused: not from the app's page"
    # The page's own script, posting without the shell: no token, refused.
    direct = env.js("""return window.webkit.messageHandlers.oxlet.postMessage(
        JSON.stringify({cmd: 'load_authtoken', args: {}})).then(v => ['ok', v], e => ['err', e.message])""")
    check(direct == ["err", refused], f"direct post {direct}")
    # A frame of the page gets no shell, and its own posts are refused too.
    framed = env.js("""const f = document.createElement('iframe');
        document.body.appendChild(f);
        const w = f.contentWindow;
        return w.webkit.messageHandlers.oxlet.postMessage(
            JSON.stringify({cmd: 'load_authtoken', args: {}}))
          .then(v => [typeof w.oxletShell, 'ok', v], e => [typeof w.oxletShell, 'err', e.message])""")
    check(framed == ["undefined", "err", refused], f"same-origin frame {framed}")
    # A frame of another origin never loads at all.
    foreign = env.js("""return new Promise((resolve) => {
        window.addEventListener('message', (e) => resolve('loaded: ' + e.data));
        const f = document.createElement('iframe');
        f.src = 'data:text/html,<script>parent.postMessage(typeof oxletShell, "*")</script>';
        document.body.appendChild(f);
        setTimeout(() => resolve('not loaded'), 1500);
      })""")
    check(foreign == "not loaded", f"data: frame {foreign}")
    # The shell itself still works.
    check(env.js(INVOKE, "load_authtoken", {}) == {"ok": None}, "shell call after refusals")


def install_fake_browser(env):
    """Makes a script the system's https/http handler; it records what it opens."""
    opened = os.path.join(env.tmp, "opened.txt")
    script = os.path.join(env.tmp, "fake-browser")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
    os.chmod(script, 0o755)
    apps = os.path.join(env.env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(env.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n")
    return lambda: open(opened).read().splitlines() if os.path.exists(opened) else []


@case
def navigation_stays_in_app(env):
    env.start_x()
    opened = install_fake_browser(env)
    env.start_driver()
    env.new_session()
    start_href = env.js("return location.href")
    # openUrl goes to the system browser.
    r = env.js("return oxletShell.openUrl(arguments[0]).then(v => ['ok', v], e => ['err', e])",
               "https://example.com/открыть?a=1")
    check(r == ["ok", None], f"openUrl {r}")
    wait_until(lambda: len(opened()) == 1, what="the browser to open the URL")
    check(opened()[0] in ("https://example.com/открыть?a=1",
                          "https://example.com/%D0%BE%D1%82%D0%BA%D1%80%D1%8B%D1%82%D1%8C?a=1"),
          f"opened {opened()}")
    bad = env.js("return oxletShell.openUrl('not a url').then(v => ['ok', v], e => ['err', typeof e])")
    check(bad == ["err", "string"], f"openUrl of nonsense {bad}")
    # A clicked link opens outside; the page stays.
    env.js("""const a = document.createElement('a'); a.id = 'ext'; a.textContent = 'external link';
              a.href = 'https://example.org/link'; a.style = 'position:fixed;top:0;left:0;z-index:9';
              document.body.appendChild(a);""")
    el = env.http("POST", f"/session/{env.session}/element",
                  {"using": "css selector", "value": "#ext"})["value"]
    el_id = list(el.values())[0]
    env.http("POST", f"/session/{env.session}/element/{el_id}/click", {})
    wait_until(lambda: "https://example.org/link" in opened(), what="the clicked link to open")
    # Script navigations away from the app scheme are refused.
    env.js("location.href = 'https://example.net/'; return null")
    env.js("location.href = 'file:///etc/passwd'; return null")
    time.sleep(1)
    check(env.js("return location.href") == start_href, "the page stayed")
    check(env.js("return typeof oxletShell") == "object", "the shell is still there")
    check("https://example.net/" not in opened(), "script navigations do not open a browser")


LISTEN = """const names = arguments[0];
window.got = window.got || [];
return Promise.all(names.map(n => oxletShell.listen(n, e => window.got.push(e)))).then(() => null)"""


def start_tunnel(env, tunnel_id, directives):
    r = env.js(INVOKE, "start_tunnel", {"id": tunnel_id, "domain": "example.com",
                                        "authtoken": directives, "subdomain": "demo",
                                        "localPort": 8080})
    check(r == {"ok": None}, f"start_tunnel {r}")


def stub_pid(record):
    lines = wait_until(lambda: os.path.exists(record) and open(record).read().splitlines(),
                       what="the stand-in frpc to start")
    return int(lines[0])


@case
def tunnel_events(env):
    start(env)
    env.js(LISTEN, ["frpc-log", "frpc-exit"])
    record = os.path.join(env.tmp, "stub.txt")
    start_tunnel(env, "row-1", f"record={record};out=первая строка </script>;err=[E] second;exit=3")
    got = wait_until(lambda: (lambda g: g if any(e["event"] == "frpc-exit" for e in g) else None)(
        env.js("return window.got")), what="frpc-exit")
    check(got == [
        {"event": "frpc-log", "payload": {"id": "row-1", "line": "первая строка </script>"}},
        {"event": "frpc-log", "payload": {"id": "row-1", "line": "[E] second"}},
        {"event": "frpc-exit", "payload": {"id": "row-1", "code": 3}},
    ] or got == [
        {"event": "frpc-log", "payload": {"id": "row-1", "line": "[E] second"}},
        {"event": "frpc-log", "payload": {"id": "row-1", "line": "первая строка </script>"}},
        {"event": "frpc-exit", "payload": {"id": "row-1", "code": 3}},
    ], f"events {got}")
    # The stand-in ran beside the test build, never a real frpc.
    with open(record) as f:
        argv0 = f.read().splitlines()[1]
    check(os.path.realpath(argv0) == os.path.realpath(os.path.join(env.bin_dir, "frpc")),
          f"frpc argv0 {argv0}")
    # Unsubscribing stops delivery.
    env.js("""return oxletShell.listen('frpc-log', e => window.got.push(e)).then(off => {
                off(); window.got = []; return null; })""")
    check(env.js("return window.got") == [], "reset")


@case
def resize_window(env):
    start(env)
    wid = wait_until(env.window_id, what="the window")
    page_fitted(env, wid)
    for height in (600, 900, 700):
        r = env.js(INVOKE, "resize_window", {"height": height})
        check(r == {"ok": None}, f"resize_window {height}: {r}")
        wait_until(lambda: env.geometry(wid) == (468, height),
                   what=f"height {height} (now {env.geometry(wid)})")
        check(env.js("return [innerWidth, innerHeight]") == [468, height], "the page's viewport")
    r = env.js(INVOKE, "resize_window", {"height": 612.5})
    check("err" in r, f"612.5 refused {r}")
    check(env.geometry(wid) == (468, 700), "unchanged after a refused call")


@case
def resize_window_scaled(env):
    # At scale 2 the page asks in logical pixels and the X window is twice that.
    env.env["GDK_SCALE"] = "2"
    env.start_x(screen="2400x2400x24")
    env.start_driver()
    env.new_session()
    wid = wait_until(env.window_id, what="the window")
    check(env.js("return devicePixelRatio") == 2, "scale 2")
    page_fitted(env, wid, scale=2)
    for height in (600, 901):
        r = env.js(INVOKE, "resize_window", {"height": height})
        check(r == {"ok": None}, f"resize_window {height}: {r}")
        wait_until(lambda: env.geometry(wid) == (936, 2 * height),
                   what=f"height {2 * height} (now {env.geometry(wid)})")
        check(env.js("return [innerWidth, innerHeight]") == [468, height], "the page's viewport")


@case
def copy_text(env):
    start(env)
    text = "https://demo.example.com/files?id=абв \"q\" </script>"
    r = env.js(INVOKE, "copy_text", {"text": text})
    check(r == {"ok": None}, f"copy_text {r}")
    clip = env.run(["xclip", "-selection", "clipboard", "-o"]).stdout
    check(clip == text, f"clipboard {clip!r}")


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


def ends_cleanly(env, close_app):
    """Starts a tunnel and a saved session, ends the app with `close_app`, and
    checks that the app ended cleanly (status 0: the exit handler ran, no
    fault, no death by signal) and that the stand-in frpc and every process of
    the app are gone."""
    # A wrapper between driver and app keeps the app's exit status.
    wrapper, err_file, status_file = app_wrapper(env)
    env.start_x()
    env.start_driver()
    env.new_session(binary=wrapper)
    check(env.js(INVOKE, "save_authtoken", {"domain": "example.com", "authtoken": "t"})
          == {"ok": None}, "save_authtoken")
    auth = [os.path.join(root, f) for root, _, fs in os.walk(env.env["XDG_DATA_HOME"])
            for f in fs if f == "auth.json"]
    check(len(auth) == 1, f"auth.json {auth}")
    before = open(auth[0], "rb").read()
    record = os.path.join(env.tmp, "stub.txt")
    start_tunnel(env, "row-1", f"record={record};out=ready")
    frpc = stub_pid(record)
    app = env.app_pid()
    check(app is not None and pid_alive(frpc), "app and frpc run")
    others = {p.pid for p in env.groups}
    close_app(app)
    env.session = None  # the app is gone; the driver's session with it
    wait_until(lambda: not pid_alive(app), what="the app to end")
    check(not pid_alive(frpc), "frpc was killed with the app")
    wait_until(lambda: not [p for p in tagged_pids(env.tag) if p not in others],
               what="every process of the app to end")
    check(open(auth[0], "rb").read() == before, "auth.json untouched at exit")
    status = wait_until(lambda: os.path.exists(status_file) and open(status_file).read().strip(),
                        what="the app's exit status")
    err = open(err_file, errors="replace").read()
    check(status == "0", f"app exit status {status}: {err[-2000:]}")


@case
def close_kills_frpc(env):
    ends_cleanly(env, lambda app: check(
        env.run(["wmctrl", "-c", TITLE]).returncode == 0, "wmctrl -c"))


@case
def sigterm_kills_frpc(env):
    ends_cleanly(env, lambda app: os.kill(app, signal.SIGTERM))


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


@case
def shipped_build_not_drivable(env):
    env.start_x()
    ports = {}

    def launch(binary):
        ports["ws"], ports["http"] = free_port(), free_port()
        env.env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{ports['ws']}"
        env.env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{ports['http']}"
        p = env.spawn([binary], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(env.window_id, what="the window of " + binary)
        time.sleep(1)
        return p

    def stop(p):
        os.kill(p.pid, signal.SIGTERM)
        _, err = p.communicate(timeout=20)
        wait_until(lambda: not env.run(["xdotool", "search", "--name", "^" + TITLE + "$"]).stdout,
                   what="the window to go")
        return p.returncode, err

    # The control: the test build opens the inspector these variables ask for.
    test_build = launch(os.path.join(env.bin_dir, "oxlet-webdriver"))
    check(listening(ports["http"]), "the test build opens the inspector (control)")
    stop(test_build)
    # The shipped build ignores them, and SIGTERM ends it with status 0.
    shipped = launch(env.app)
    check(not listening(ports["ws"]) and not listening(ports["http"]),
          "the shipped build opens no inspector")
    code, err = stop(shipped)
    check(code == 0, f"shipped app exit status {code}: {err[-2000:]!r}")
    # The test build's proxy and error-collector hooks are not compiled in.
    for marker in (b"OXLET_TEST_PROXY", b"__oxletTestErrors"):
        with open(os.path.join(env.bin_dir, "oxlet-webdriver"), "rb") as f:
            check(marker in f.read(), f"the test build has {marker!r} (control)")
        with open(env.app, "rb") as f:
            check(marker not in f.read(), f"the shipped build has no {marker!r}")


def window_geometry(env, wid):
    out = env.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    g = dict(line.split("=", 1) for line in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def drag_path(env, points, hold=0.05):
    for x, y in points:
        env.run(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(hold)


def steps(a, b, n=12):
    return [(a[0] + (b[0] - a[0]) * i // n, a[1] + (b[1] - a[1]) * i // n) for i in range(1, n + 1)]


@case
def file_drop(env):
    folder = os.path.join(env.tmp, "папка с пробелами")
    os.makedirs(folder)
    dropped = os.path.join(folder, "файл №1 (копия).txt")
    with open(dropped, "w") as f:
        f.write("x")
    start(env)
    env.js(LISTEN, ["drag-enter", "drag-leave", "drag-drop"])
    href = env.js("return location.href")
    app_wid = wait_until(env.window_id, what="the app window")
    page_fitted(env, app_wid)
    env.run(["xdotool", "windowmove", app_wid, "600", "50"])
    env.spawn([os.path.join(env.bin_dir, "window-drag-source"), dropped],
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    src_wid = wait_until(lambda: env.run(["xdotool", "search", "--name", "^drag-source$"])
                         .stdout.split(), what="the drag source window")[0]
    env.run(["xdotool", "windowmove", src_wid, "50", "50"])
    wait_until(lambda: window_geometry(env, app_wid)[0] >= 590 and
               window_geometry(env, src_wid)[0] < 200, what="the windows to move")
    sx, sy, sw, sh = window_geometry(env, src_wid)
    ax, ay, aw, ah = window_geometry(env, app_wid)
    source = (sx + sw // 2, sy + sh // 2)
    inside = (ax + aw // 2, ay + ah // 2)
    outside = (300, 700)

    events = lambda: [e["event"] for e in env.js("return window.got")]
    env.run(["xdotool", "mousemove", str(source[0]), str(source[1])])
    time.sleep(0.2)
    env.run(["xdotool", "mousedown", "1"])
    try:
        drag_path(env, steps(source, inside))
        wait_until(lambda: "drag-enter" in events(), what="drag-enter")
        drag_path(env, steps(inside, outside))
        wait_until(lambda: "drag-leave" in events(), what="drag-leave")
        drag_path(env, steps(outside, inside))
        wait_until(lambda: events().count("drag-enter") == 2, what="the second drag-enter")
    finally:
        env.run(["xdotool", "mouseup", "1"])
    wait_until(lambda: "drag-drop" in events(), what="drag-drop")
    time.sleep(0.3)  # a late "drag-leave" would show up here
    got = env.js("return window.got")
    env.screenshot("after-drop.png")
    check([e["event"] for e in got] == ["drag-enter", "drag-leave", "drag-enter", "drag-drop"],
          f"events {got}")
    check(got[3]["payload"] == {"paths": [dropped]}, f"drop payload {got[3]}")
    check(got[0]["payload"] == {"paths": [dropped]}, f"enter payload {got[0]}")
    check(env.js("return location.href") == href, "the view did not navigate to the file")
    check(env.js("return typeof oxletShell") == "object", "the page is still the app's")


@case
def open_panels(env):
    picked = os.path.join(env.tmp, "выбор", "файл 1.txt")
    os.makedirs(os.path.dirname(picked))
    with open(picked, "w") as f:
        f.write("x")
    start(env)
    page_fitted(env, wait_until(env.window_id, what="the window"))
    pending = """const [cmd] = arguments; window.pick = null;
        oxletShell.invoke(cmd, {}).then(v => { window.pick = {ok: v}; }, e => { window.pick = {err: e}; });
        return null"""

    def panel():
        ids = env.run(["xdotool", "search", "--onlyvisible", "--class", "oxlet"]).stdout.split()
        app = env.window_id()
        return [i for i in ids if i != app]

    # Cancelled: an empty list, not null.
    env.js(pending, "pick_shared_folder")
    dialog = wait_until(panel, what="the folder panel")[0]
    env.run(["xdotool", "windowactivate", "--sync", dialog])
    time.sleep(0.3)
    env.run(["xdotool", "key", "Escape"])
    check(wait_until(lambda: env.js("return window.pick"), what="the cancelled pick")
          == {"ok": []}, "cancel gives []")
    # A file chosen by pasting its path into the location field: typing
    # Cyrillic through xdotool remaps keycodes on the fly and drops letters
    # when the machine is busy.
    wait_until(lambda: not panel(), what="the panel to close")
    clip = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"], env=env.env,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    env.groups.append(clip)
    clip.stdin.write(picked.encode())
    clip.stdin.close()
    env.js(pending, "pick_shared_files")
    dialog = wait_until(panel, what="the files panel")[0]
    env.run(["xdotool", "windowactivate", "--sync", dialog])
    env.run(["xdotool", "key", "ctrl+l"])
    time.sleep(0.3)
    env.run(["xdotool", "key", "ctrl+v"])
    time.sleep(0.3)
    env.run(["xdotool", "key", "Return"])
    got = wait_until(lambda: env.js("return window.pick"), what="the picked file")
    check(got == {"ok": [picked]}, f"picked {got}")

# -- the final page against a stand-in of the service ------------------------

SERVICE_DOMAIN = "oxlet.dev"
API_HOST = "my." + SERVICE_DOMAIN
PAGE_ORIGIN = "oxlet://localhost"
EMAIL = "тест.пользователь@example.com"


class StandInService:
    """A loopback HTTP proxy that answers CONNECT to the API host itself: it
    terminates TLS with a certificate made for this run and answers the
    service's JSON API with CORS for the page's origin. Everything it sees is
    kept in `requests`; CONNECTs to any other host are refused."""

    def __init__(self, workdir, tokens):
        import http.server
        import socketserver
        import ssl
        import threading

        cert, key = os.path.join(workdir, "api.crt"), os.path.join(workdir, "api.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-keyout", key, "-out", cert, "-subj", "/CN=" + API_HOST,
                        "-addext", "subjectAltName=DNS:" + API_HOST],
                       check=True, capture_output=True, timeout=30)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        self.tokens = tokens  # tunnel token -> resolve answer
        self.requests = []
        self.connects = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_CONNECT(self):
                service.connects.append(self.path)
                if self.path != API_HOST + ":443":
                    self.send_response(403)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    self.close_connection = True
                    return
                self.send_response(200, "Connection established")
                self.end_headers()
                self.wfile.flush()
                # From here on the same loop reads the requests inside the tunnel.
                self.connection = tls.wrap_socket(self.connection, server_side=True)
                self.rfile = self.connection.makefile("rb")
                self.wfile = self.connection.makefile("wb", buffering=0)
                self.close_connection = False

            def cors(self):
                self.send_header("Access-Control-Allow-Origin", PAGE_ORIGIN)
                self.send_header("Vary", "Origin")

            def do_OPTIONS(self):
                service.requests.append({"method": "OPTIONS", "path": self.path,
                                         "headers": dict(self.headers)})
                self.send_response(204)
                self.cors()
                self.send_header("Access-Control-Allow-Methods", "POST")
                self.send_header("Access-Control-Allow-Headers", "content-type, authorization")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                service.requests.append({"method": "POST", "path": self.path,
                                         "headers": dict(self.headers),
                                         "body": body.decode("utf-8", "replace")})
                status, answer = 404, {"detail": "нет такого пути"}
                if self.path == "/v1/tokens/revoke-self":
                    status, answer = 200, {}
                if self.path == "/v1/tokens/resolve":
                    token = json.loads(body or b"{}").get("token")
                    if token in service.tokens:
                        status, answer = 200, service.tokens[token]
                    else:
                        status, answer = 401, {"detail": "токен недействителен"}
                data = json.dumps(answer, ensure_ascii=False).encode()
                self.send_response(status)
                self.cors()
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def posts(self, path):
        return [r for r in self.requests if r["method"] == "POST" and r["path"] == path]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_with_service(env, tokens, saved_token=None, screen="1280x1024x24"):
    """Starts the test build with its network routed to a stand-in service
    and, when `saved_token` is given, a stored session as the app writes it."""
    service = StandInService(env.tmp, tokens)
    env.cleanups.append(service.close)
    env.env["OXLET_TEST_PROXY"] = service.url
    if saved_token is not None:
        write_saved_auth(env, SERVICE_DOMAIN, saved_token)
    start(env, screen=screen)
    return service


def auth_path(env):
    return os.path.join(env.env["XDG_DATA_HOME"], "dev.oxlet.client", "auth.json")


def write_saved_auth(env, domain, token):
    path = auth_path(env)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(json.dumps({"domain": domain, "authtoken": token}, ensure_ascii=False,
                           separators=(",", ":")))


PAGE_STATE = """const shown = (id) => { const e = document.getElementById(id);
    return !!e && !e.hidden && e.getClientRects().length > 0; };
  return {auth: shown('auth-form'), workspace: shown('workspace'), account: shown('account-bar'),
          email: document.getElementById('account-email').textContent,
          authError: shown('auth-error') ? document.getElementById('auth-error').textContent : null,
          errors: window.__oxletTestErrors};"""


def page_errors(env):
    errors = env.js("return window.__oxletTestErrors")
    check(isinstance(errors, list), f"the test build's error collector is in the page: {errors!r}")
    return errors


def settle(env, seconds=0.5):
    """Two frames and a short wait: pending page work and late errors land."""
    env.js("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))"
           ".then(() => null)")
    time.sleep(seconds)


def save_page_screenshot(env, name):
    settle(env)
    png = env.http("GET", f"/session/{env.session}/screenshot")["value"]
    with open(os.path.join(env.artifacts, name), "wb") as f:
        f.write(base64.b64decode(png))


def click(env, selector):
    # The window's height follows the page's content; a click while it is
    # still changing lands where the element was.
    where = f"""const e = document.querySelector({json.dumps(selector)});
        return e ? [innerHeight, JSON.stringify(e.getBoundingClientRect())] : null"""
    last = [None]

    def steady():
        now = env.js(where)
        same = now is not None and now == last[0]
        last[0] = now
        return same
    wait_until(steady, step=0.25, what=f"{selector} to stand still")
    # A number field's spin button that comes to lie under the resting
    # pointer (a row added where its button was) keeps the mouse captured
    # until the pointer moves over it; the driver's jump to the target would
    # still deliver the click to that field.
    env.http("POST", f"/session/{env.session}/actions", {"actions": [{
        "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
        "actions": [{"type": "pointerMove", "x": 1, "y": 1, "origin": "viewport"}]}]})
    env.http("DELETE", f"/session/{env.session}/actions")
    el = env.http("POST", f"/session/{env.session}/element",
                  {"using": "css selector", "value": selector})["value"]
    env.http("POST", f"/session/{env.session}/element/{list(el.values())[0]}/click", {})


def reload_page(env):
    env.http("POST", f"/session/{env.session}/refresh", {})
    wait_until(lambda: env.js("return document.readyState") == "complete", what="the reload")


@case
def real_page_loads_clean(env):
    # The collector is a test-build user script injected at document start, so
    # it sees errors thrown while the page's modules load, not only later ones.
    start(env)
    for attempt in ("first load", "reload"):
        state = wait_until(lambda: (lambda s: s if s["auth"] else None)(env.js(PAGE_STATE)),
                           what=f"the sign-in card ({attempt})")
        # The restore ends (no stored session) and the build stamp loads.
        settle(env, 1.0)
        state = env.js(PAGE_STATE)
        check(state["auth"] and not state["workspace"] and not state["account"]
              and state["authError"] is None, f"sign-in card only ({attempt}): {state}")
        check(page_errors(env) == [], f"errors at {attempt}: {page_errors(env)}")
        check(env.js("return document.getElementById('auth-btn').textContent") == "Войти",
              "the sign-in button")
        if attempt == "first load":
            save_page_screenshot(env, "real-signin.png")
            reload_page(env)
    # Control: the collector does catch each kind of error.
    env.js("""console.error('probe', new Error('one'));
              setTimeout(() => { throw new Error('two'); });
              Promise.reject(new Error('three'));
              const img = document.createElement('img'); img.src = '/missing.png';
              document.body.appendChild(img); return null""")
    got = wait_until(lambda: (lambda e: e if len(e) >= 4 else None)(page_errors(env)),
                     what="the probe errors to be collected")
    kinds = sorted(e["kind"] for e in got)
    check(kinds == ["console.error", "error", "resource", "unhandledrejection"], f"probes {got}")


def resolve_answer():
    return {"email": EMAIL, "subdomains": [{"subdomain": "demo"}, {"subdomain": "vtoroy"}],
            "plan_max_tunnels": 3}


@case
def real_page_restores_session(env):
    token = "tunnel-token-1"
    service = start_with_service(env, {token: resolve_answer()}, saved_token=token)
    state = wait_until(lambda: (lambda s: s if s["workspace"] else None)(env.js(PAGE_STATE)),
                       what="the workspace after restore")
    check(state["email"] == EMAIL and state["account"] and not state["auth"],
          f"restored workspace {state}")
    check(service.connects and set(service.connects) == {API_HOST + ":443"},
          f"the page reached only the API host: {service.connects}")
    resolves = service.posts("/v1/tokens/resolve")
    check(len(resolves) == 1, f"one resolve call {service.requests}")
    check(json.loads(resolves[0]["body"]) == {"token": token}, f"resolve body {resolves[0]}")
    headers = {k.lower(): v for k, v in resolves[0]["headers"].items()}
    check(headers.get("origin") == PAGE_ORIGIN and headers.get("host") == API_HOST
          and headers.get("content-type", "").startswith("application/json")
          and "authorization" not in headers, f"resolve headers {headers}")
    check([r["path"] for r in service.requests if r["method"] == "OPTIONS"]
          == ["/v1/tokens/resolve"], "the CORS preflight was asked and answered")
    rows = env.js("""return [...document.querySelectorAll('#tunnel-rows .tunnel-row')].map(r =>
        [...r.querySelectorAll('.row-subdomain option')].map(o => o.value))""")
    check(rows == [["demo", "vtoroy"]], f"one row offering the reserved subdomains: {rows}")
    check(page_errors(env) == [], f"errors during restore {page_errors(env)}")
    check(os.path.exists(auth_path(env)), "the stored session stays")
    # A stored token the service refuses: cleared, with the page's message.
    write_saved_auth(env, SERVICE_DOMAIN, "revoked-token")
    reload_page(env)
    state = wait_until(lambda: (lambda s: s if s["authError"] else None)(env.js(PAGE_STATE)),
                       what="the refused restore")
    check(state["auth"] and not state["workspace"], f"back at the sign-in card {state}")
    check(state["authError"] == "Сохранённая сессия больше не действительна — войдите заново.",
          f"message {state['authError']!r}")
    wait_until(lambda: not os.path.exists(auth_path(env)), what="the stored token to go")
    check([json.loads(r["body"])["token"] for r in service.posts("/v1/tokens/resolve")]
          == [token, "revoked-token"], f"resolve calls {service.requests}")


def frpc_pids(env):
    stand_in = os.path.realpath(os.path.join(env.bin_dir, "frpc"))
    found = set()
    for pid in tagged_pids(env.tag):
        try:
            if os.path.realpath(os.readlink(f"/proc/{pid}/exe")) == stand_in:
                found.add(pid)
        except OSError:
            pass
    return found


SHARE_ROWS = """return [...document.querySelectorAll('#share-rows .share-item')].map(r =>
    [r.querySelector('.share-file-name').textContent, r.querySelector('.share-kind').textContent,
     r.querySelector('.share-file-size').textContent])"""

TUNNEL_ROWS = """return [...document.querySelectorAll('#tunnel-rows .tunnel-row')].map(r =>
    [r.querySelector('.row-subdomain').value, r.querySelector('.row-toggle').textContent,
     r.querySelector('.row-link').hidden ? null : r.querySelector('.row-link').textContent,
     r.querySelector('.row-error').hidden ? null : r.querySelector('.row-error').textContent])"""


def pick_in_panel(env, button, path, attempts=3):
    """Clicks `button` and types `path` into the open panel it shows. Keys
    sent while the panel is still being built get lost, so a panel that is
    still open after a while is cancelled and the pick tried again."""
    def panels():
        ids = env.run(["xdotool", "search", "--onlyvisible", "--class", "oxlet"]).stdout.split()
        return [i for i in ids if i != env.window_id()]
    for _ in range(attempts):
        click(env, button)
        dialog = wait_until(panels, what="the open panel")[0]
        env.run(["xdotool", "windowactivate", "--sync", dialog])
        time.sleep(0.5)
        env.run(["xdotool", "key", "ctrl+l"])
        time.sleep(0.5)
        env.run(["xdotool", "type", "--delay", "20", path])
        time.sleep(0.3)
        env.run(["xdotool", "key", "Return"])
        try:
            wait_until(lambda: not panels(), timeout=5, what="the panel to close")
            return
        except Failure:
            env.run(["xdotool", "key", "--window", dialog, "Escape"])
            wait_until(lambda: not panels(), what="the cancelled panel to close")
    raise Failure(f"the open panel took no path in {attempts} attempts")


@case
def reload_keeps_native_state(env):
    # The service's tunnel token is what the page hands to every frpc it
    # starts; the stand-in frpc reads it as its directives.
    token = "out=start proxy success"
    folder = os.path.join(env.tmp, "общая папка")
    os.makedirs(folder)
    with open(os.path.join(folder, "отчёт.txt"), "w") as f:
        f.write("x" * 2048)
    # Typed into the panel: xdotool loses keys of characters outside the keymap.
    picked = os.path.join(env.tmp, "notes-1.txt")
    with open(picked, "w") as f:
        f.write("hello")
    start_with_service(env, {token: resolve_answer()}, saved_token=token)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")

    # Two tunnels through the page's own rows and buttons.
    rows_now = lambda: env.js(TUNNEL_ROWS)
    click(env, "#tunnel-rows .tunnel-row:nth-child(1) .row-toggle")
    wait_until(lambda: rows_now()[0][1] == "Отключить", what="the first row to run")
    settle(env)
    click(env, "#add-row-btn")
    wait_until(lambda: len(rows_now()) == 2, what="a second row")
    settle(env)
    click(env, "#tunnel-rows .tunnel-row:nth-child(2) .row-toggle")
    try:
        rows = wait_until(lambda: (lambda r: r if all(x[2] for x in r) else None)(rows_now()),
                          timeout=10, what="both tunnel rows to show their links")
    except Failure as e:
        raise Failure(f"{e}: {rows_now()}")
    check(rows == [["demo", "Отключить", "https://demo.oxlet.dev", None],
                   ["vtoroy", "Отключить", "https://vtoroy.oxlet.dev", None]], f"rows {rows}")
    tunnels = wait_until(lambda: (lambda p: p if len(p) == 2 else None)(frpc_pids(env)),
                         what="two stand-in frpc processes")
    save_page_screenshot(env, "real-workspace-tunnels.png")

    # Two shared items: a folder shared through the shell (as a drop does),
    # then a file through the page's own picker, which reloads the table.
    click(env, "#tab-files")
    shared = env.js(INVOKE, "start_share", {"paths": [folder], "subdomain": "demo",
                                            "domain": SERVICE_DOMAIN, "authtoken": token})
    check("ok" in shared, f"start_share {shared}")
    pick_in_panel(env, "#share-pick-files", picked)
    try:
        before = wait_until(lambda: (lambda r: r if len(r) == 2 else None)(env.js(SHARE_ROWS)),
                            timeout=10, what="two rows in the Files tab")
    except Failure as e:
        shown = env.js("return document.getElementById('share-error').textContent")
        raise Failure(f"{e}: {env.js(SHARE_ROWS)}, error {shown!r}")
    check(sorted(r[0] for r in before) == sorted(["общая папка", "notes-1.txt"])
          and {r[1] for r in before} == {"папка", "файл"}, f"share rows {before}")
    native = wait_until(lambda: (lambda p: p if len(p) == 3 else None)(frpc_pids(env)),
                        what="the share proxy beside the two tunnels")
    check(tunnels < native, f"frpc processes {tunnels} then {native}")
    save_page_screenshot(env, "real-workspace-files.png")
    check(page_errors(env) == [], f"errors before the reload {page_errors(env)}")

    reload_page(env)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the workspace after the reload")
    click(env, "#tab-files")
    after = wait_until(lambda: (lambda r: r if len(r) == 2 else None)(env.js(SHARE_ROWS)),
                       what="the shared items after the reload")
    check(sorted(after) == sorted(before), f"rows after the reload {after}, before {before}")
    check(env.js("return document.getElementById('tab-files-badge').textContent") == "2",
          "the Files badge counts both items")
    check(frpc_pids(env) == native and all(pid_alive(p) for p in native),
          f"the same frpc processes still run: {native} -> {frpc_pids(env)}")
    check(page_errors(env) == [], f"errors after the reload {page_errors(env)}")
    save_page_screenshot(env, "real-files-after-reload.png")
    click(env, "#tab-tunnels")
    save_page_screenshot(env, "real-tunnels-after-reload.png")


def tunnel_configs(env):
    data = os.path.dirname(auth_path(env))
    try:
        return sorted(n for n in os.listdir(data) if n.startswith("tunnel-"))
    except FileNotFoundError:
        return []


def web_process_pids(env):
    """The app's web processes (WebKit names them WebKitWebProcess)."""
    app = env.app_pid()
    found = []
    for pid in tagged_pids(env.tag):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            continue
        if int(fields[1]) == app and exe.startswith("WebKitWebProces"):
            found.append(pid)
    return found


def restore_and_run_first_row(env, token):
    """Starts with a stored session of `token`, connects the first tunnel row
    by its button and returns the row's frpc pid."""
    start_with_service(env, {token: resolve_answer()}, saved_token=token)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")
    settle(env)
    click(env, "#tunnel-rows .tunnel-row:nth-child(1) .row-toggle")
    wait_until(lambda: env.js(TUNNEL_ROWS)[0][1] == "Отключить", what="the first row to run")
    return wait_until(lambda: (lambda p: p if len(p) == 1 else None)(frpc_pids(env)),
                      what="its frpc process")


@case
def reload_brings_running_rows_back(env):
    token = "out=start proxy success"
    pids = restore_and_run_first_row(env, token)
    env.js("window.__beforeReload = true; return null")

    # The keyboard's reload keys do nothing.
    wid = wait_until(env.window_id, what="the window")
    env.run(["xdotool", "windowactivate", "--sync", wid])
    for keys in ("F5", "ctrl+r", "ctrl+shift+r"):
        env.run(["xdotool", "key", keys])
    settle(env, 1.0)
    check(env.js("return window.__beforeReload === true"), "a reload key reloaded the page")

    reload_page(env)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the workspace after the reload")
    rows = wait_until(lambda: (lambda r: r if r and r[0][1] == "Отключить" else None)(
        env.js(TUNNEL_ROWS)), what="the running row after the reload")
    check([r[:2] for r in rows] == [["demo", "Отключить"]], f"rows after the reload {rows}")
    locked = env.js("""const r = document.querySelector('#tunnel-rows .tunnel-row');
        return [r.querySelector('.row-subdomain').disabled, r.querySelector('.row-port').disabled,
                r.querySelector('.row-port').value]""")
    check(locked == [True, True, "3000"], f"subdomain and port locked: {locked}")
    check(frpc_pids(env) == pids, f"the same process runs: {pids} -> {frpc_pids(env)}")

    # A tunnel and a share the page never heard of (as a page that died
    # would leave them): the sign-out stops them too.
    extra = env.js(INVOKE, "start_tunnel", {"id": "orphan", "domain": SERVICE_DOMAIN,
                                            "authtoken": token, "subdomain": "vtoroy",
                                            "localPort": 4000})
    check(extra == {"ok": None}, f"start_tunnel {extra}")
    shared_file = os.path.join(env.tmp, "file.txt")
    with open(shared_file, "w") as f:
        f.write("x")
    shared = env.js(INVOKE, "start_share", {"paths": [shared_file], "subdomain": "vtoroy",
                                            "domain": SERVICE_DOMAIN, "authtoken": token})
    check("ok" in shared, f"start_share {shared}")
    wait_until(lambda: len(frpc_pids(env)) == 3, what="three frpc processes")
    check(len(tunnel_configs(env)) == 3, f"configurations {tunnel_configs(env)}")

    click(env, "#logout-btn")
    wait_until(lambda: env.js(PAGE_STATE)["auth"], what="the sign-in card")
    wait_until(lambda: not frpc_pids(env), what="every frpc to end")
    wait_until(lambda: tunnel_configs(env) == [], what="every configuration file to go")
    check(not os.path.exists(auth_path(env)), "the stored session is gone")
    check(page_errors(env) == [], f"page errors {page_errors(env)}")


@case
def web_process_crash_reloads_page(env):
    # WebDriver drops its session when the page's process dies, so what the
    # page does afterwards is read from the outside: its restore reaches the
    # stand-in service, and its running row stops the tunnel when clicked.
    token = "out=start proxy success"
    service = start_with_service(env, {token: resolve_answer()}, saved_token=token)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")
    settle(env)
    click(env, "#tunnel-rows .tunnel-row:nth-child(1) .row-toggle")
    wait_until(lambda: env.js(TUNNEL_ROWS)[0][1] == "Отключить", what="the first row to run")
    pids = wait_until(lambda: (lambda p: p if len(p) == 1 else None)(frpc_pids(env)),
                      what="its frpc process")
    settle(env, 1.0)
    toggle = env.js("""const r = document.querySelector('#tunnel-rows .row-toggle')
        .getBoundingClientRect(); return [Math.round(r.left + r.width / 2),
        Math.round(r.top + r.height / 2), innerHeight]""")
    check(len(service.posts("/v1/tokens/resolve")) == 1, "one restore so far")

    web = wait_until(lambda: web_process_pids(env), what="the web process")
    for pid in web:
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(pid_alive(p) for p in web), what="the web process to end")
    wait_until(lambda: len(service.posts("/v1/tokens/resolve")) == 2, timeout=30,
               what="the page to load again and restore the session")
    wait_until(lambda: [p for p in web_process_pids(env) if p not in web], what="a new web process")
    check(frpc_pids(env) == pids, f"the tunnel runs on: {pids} -> {frpc_pids(env)}")
    time.sleep(2.0)
    env.screenshot("after-web-process-crash.png")
    wid = wait_until(env.window_id, what="the window")
    check(env.geometry(wid)[1] == toggle[2], f"the same layout: {env.geometry(wid)} {toggle}")
    # The row came back running: its button now stops the tunnel (an idle
    # row would start a second process instead).
    env.run(["xdotool", "mousemove", "--window", wid, str(toggle[0]), str(toggle[1]), "click", "1"])
    wait_until(lambda: not frpc_pids(env), what="the row's button to stop the tunnel")
    check(env.app_pid() is not None, "the app itself runs on")


def mapped_popups(env):
    """Override-redirect windows on screen: menus."""
    ids = []
    for line in env.run(["xwininfo", "-root", "-children"]).stdout.splitlines():
        parts = line.split()
        if parts and parts[0].startswith("0x"):
            attrs = env.run(["xwininfo", "-id", parts[0]]).stdout
            if "Map State: IsViewable" in attrs and "Override Redirect State: yes" in attrs:
                ids.append(parts[0])
    return ids


@case
def context_menu_offers_only_what_works(env):
    start(env)
    wid = wait_until(env.window_id, what="the window")
    page_fitted(env, wid)
    env.run(["xdotool", "windowactivate", "--sync", wid])
    box = lambda sel: env.js(f"""const r = document.querySelector({json.dumps(sel)})
        .getBoundingClientRect(); return [Math.round(r.left + r.width / 2),
        Math.round(r.top + r.height / 2)]""")
    before = set(mapped_popups(env))

    def right_click(x, y):
        env.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "3"])
        time.sleep(0.7)
        return [w for w in mapped_popups(env) if w not in before]

    # An empty part of the page: no menu, so no Reload.
    check(right_click(5, 5) == [], "a menu opened on an empty part of the page")
    env.run(["xdotool", "key", "Escape"])

    def choose(menu, entry, entries):
        """Clicks the `entry`-th of `entries` equal rows of the menu."""
        geometry = [env.geometry(w) + (w,) for w in menu]
        width, height, wid_menu = max(geometry, key=lambda g: g[0] * g[1])
        env.run(["xdotool", "mousemove", "--window", wid_menu, str(width // 2),
                 str(int(height * (entry + 0.5) / entries)), "click", "1"])

    # On a link: one entry, which copies the link.
    menu = right_click(*box("#dashboard-link"))
    check(menu, "a menu on the link")
    env.screenshot("context-menu-link.png")
    choose(menu, 0, 1)
    wait_until(lambda: env.run(["xclip", "-o", "-selection", "clipboard"]).stdout
               == "https://my.oxlet.dev/", what="the link on the clipboard")

    # In a text field: the four editing entries; the last selects all.
    env.js("""const e = document.getElementById('password'); e.value = 'secret'; e.focus();
              e.setSelectionRange(0, 0); return null""")
    menu = right_click(*box("#password"))
    check(menu, "a menu in the field")
    env.screenshot("context-menu-field.png")
    choose(menu, 3, 4)
    wait_until(lambda: env.js("""const e = document.getElementById('password');
        return [e.selectionStart, e.selectionEnd]""") == [0, 6], what="select all")
    check(env.js("return location.href").startswith("oxlet://localhost/"), "still the app page")


FIT = """const root = document.scrollingElement;
  const box = (s) => { const e = document.querySelector(s);
    return e && !e.hidden && e.getClientRects().length ? e.getBoundingClientRect().toJSON() : null; };
  return {inner: innerHeight, scale: devicePixelRatio, scrolls: root.scrollHeight > root.clientHeight,
          container: box('.container').height, footer: box('.bottom-links'),
          pane: box('#pane-files'), card: box('#share-form'), list: box('#share-list'),
          head: box('#share-list thead'), row: box('#share-rows .share-item')};"""


def page_fits(env, screen):
    """At scale 2 on a screen of `screen` physical pixels: the sign-in card
    fills the window exactly (at start and after signing out of the Tunnels
    tab), and the Files tab keeps its card and three rows of its list whole,
    with the window on the screen and the page scrolling to what it cannot
    hold."""
    env.env["GDK_SCALE"] = "2"
    screen_height = int(screen.split("x")[1])
    folder = os.path.join(env.tmp, "files")
    os.makedirs(folder)
    paths = []
    for i in range(6):
        paths.append(os.path.join(folder, f"file-{i}.txt"))
        with open(paths[-1], "w") as f:
            f.write("x" * 100)
    token = "out=start proxy success"
    start_with_service(env, {token: resolve_answer()}, screen=screen)
    wid = wait_until(env.window_id, what="the window")

    def on_screen():
        _, y, _, h = window_geometry(env, wid)
        return y + h <= screen_height

    def card_fits(when):
        # The window settles after the restore ends; then it holds the page
        # exactly, so nothing is cut and nothing is left empty.
        def fitted():
            fit = env.js(FIT)
            return fit if fit["inner"] == math.ceil(fit["container"]) and not fit["scrolls"] else None
        try:
            fit = wait_until(fitted, timeout=10, what=f"the sign-in card to fit ({when})")
        except Failure as e:
            raise Failure(f"{e}: {env.js(FIT)}")
        check(fit["scale"] == 2, f"scale 2 ({when})")
        check(env.geometry(wid)[1] == 2 * fit["inner"], f"window {env.geometry(wid)} ({when})")
        check(on_screen(), f"the window on the screen ({when})")
        return fit

    wait_until(lambda: env.js(PAGE_STATE)["auth"], what="the sign-in card")
    at_start = card_fits("start-up")
    check(at_start["inner"] < 500, f"the card does not fill an 800 px window: {at_start}")
    save_page_screenshot(env, f"fit-{screen}-signin.png")

    # Shared items on the native side, then the restored session lists them.
    shared = env.js(INVOKE, "start_share", {"paths": paths, "subdomain": "demo",
                                            "domain": SERVICE_DOMAIN, "authtoken": token})
    check("ok" in shared, f"start_share {shared}")
    write_saved_auth(env, SERVICE_DOMAIN, token)
    reload_page(env)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")
    click(env, "#tab-files")

    def files_settled():
        fit = env.js(FIT)
        return fit if fit["row"] and fit["inner"] * 2 == env.geometry(wid)[1] else None
    settle(env, 1.0)
    fit = wait_until(files_settled, what="the Files tab with its rows")
    rows = (fit["list"]["height"] - 1 - fit["head"]["height"]) / fit["row"]["height"]
    check(rows >= 3, f"three rows of the list in view: {rows:.2f} ({fit})")
    check(fit["card"]["bottom"] <= fit["pane"]["bottom"] + 0.5
          and fit["list"]["bottom"] <= fit["pane"]["bottom"] + 0.5, f"the pane holds all: {fit}")
    check(on_screen(), f"the window on the screen: {window_geometry(env, wid)}")
    env.js("window.scrollTo(0, document.scrollingElement.scrollHeight); return null")
    settle(env)
    footer = env.js("return document.querySelector('.bottom-links').getBoundingClientRect().bottom")
    check(footer <= env.js("return innerHeight"), f"the footer in reach: {footer}, {env.js(FIT)}")
    save_page_screenshot(env, f"fit-{screen}-files.png")
    env.screenshot(f"fit-{screen}-files-screen.png")

    # Signing out of the compact Tunnels tab: the card fits again.
    env.js("window.scrollTo(0, 0); return null")
    click(env, "#tab-tunnels")
    click(env, "#logout-btn")
    wait_until(lambda: env.js(PAGE_STATE)["auth"], what="the sign-in card after signing out")
    after = card_fits("after signing out")
    check(after["inner"] == at_start["inner"], f"as at start: {after} / {at_start}")
    save_page_screenshot(env, f"fit-{screen}-signout.png")


@case
def page_fits_scaled_screen(env):
    # 1080p at 150 % less a panel: a work area of 680 logical pixels.
    page_fits(env, "2400x1360x24")


@case
def page_fits_small_screen(env):
    page_fits(env, "2400x1180x24")


def page_line(name, needle):
    """The line number of the first line of page/NAME holding `needle`."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "page", name)
    with open(source, encoding="utf-8") as f:
        return next(i for i, line in enumerate(f, 1) if needle in line)


@case
def page_errors_reach_stderr(env):
    """The page's console errors and warnings, uncaught errors, unhandled
    rejections and failed loads reach the app's standard error, with the
    page's file and line where there is one."""
    wrapper, err_file, _ = app_wrapper(env)
    # A stored session the app cannot read: the page's own start-up logs
    # "load_authtoken failed" and shows the sign-in card.
    os.makedirs(os.path.dirname(auth_path(env)), exist_ok=True)
    with open(auth_path(env), "w") as f:
        f.write("{not json")
    env.start_x()
    env.start_driver()
    env.new_session(binary=wrapper)

    def lines():
        with open(err_file, errors="replace") as f:
            return [line for line in f.read().splitlines() if line.startswith("oxlet: page ")]

    def line_with(text):
        return wait_until(lambda: next((l for l in lines() if text in l), None),
                          what=f"{text!r} on the app's stderr ({lines()})")

    where = page_line("main.js", 'console.error("load_authtoken failed"')
    logged = line_with("load_authtoken failed")
    check(logged.startswith(f"oxlet: page error: main.js:{where}: load_authtoken failed "),
          f"the page's own error with its source: {logged!r}")
    # The page's console still gets it (the test build's collector sits on it).
    check(any(e["kind"] == "console.error" and "load_authtoken failed" in e["text"]
              for e in page_errors(env)), f"the page's console {page_errors(env)}")

    env.js("""console.warn('probe warning', {a: 1});
              console.log('probe log');
              setTimeout(() => { throw new Error('probe uncaught'); });
              Promise.reject(new Error('probe rejection'));
              const img = document.createElement('img'); img.src = '/missing.png';
              document.body.appendChild(img); return null""")
    check(line_with("probe warning").startswith("oxlet: page warning: ")
          and line_with("probe warning").endswith('probe warning {"a":1}'), f"warning {lines()}")
    check(line_with("probe uncaught").startswith("oxlet: page error: ")
          and line_with("probe uncaught").endswith("uncaught Error: probe uncaught"),
          f"uncaught {lines()}")
    check(line_with("probe rejection").endswith("unhandled rejection: Error: probe rejection"),
          f"rejection {lines()}")
    check(line_with("missing.png") == "oxlet: page error: could not load oxlet://localhost/missing.png",
          f"failed load {lines()}")
    settle(env)
    check(not [l for l in lines() if "probe log" in l], f"console.log stays out: {lines()}")


def main():
    if sys.argv[1:] == ["--list"]:
        # The build registers one test per case from this list.
        print(";".join(CASES))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, help="build/tests, with the stand-in frpc")
    parser.add_argument("--app", required=True, help="the shipped build of oxlet")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    env = Env(os.path.abspath(args.bin_dir), os.path.abspath(args.app))
    try:
        CASES[args.case](env)
    except Exception as e:
        print(f"FAIL {args.case}: {e}", file=sys.stderr)
        if getattr(env, "driver_log", None):
            env.driver_log.flush()
            with open(os.path.join(env.tmp, "driver.log"), errors="replace") as f:
                print("driver log:\n" + f.read()[-4000:], file=sys.stderr)
        raise
    finally:
        env.close()
    print(f"PASS {args.case}")


if __name__ == "__main__":
    main()
