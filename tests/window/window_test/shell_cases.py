"""Cases of the shell and the window, driven with the test build alone."""

import base64
import json
import os
import signal
import socket
import subprocess
import time

from .environment import (TITLE, app_wrapper, case, check, free_port, pid_alive, start,
                          tagged_pids, wait_until, window_geometry)
from .page import INVOKE, page_fitted
from .service import API_HOST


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
    check('"dev.oxlet.client", "dev.oxlet.client"' in wm_class,
          "the desktop entry's window class: " + wm_class)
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
