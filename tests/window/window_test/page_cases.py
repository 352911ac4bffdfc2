"""Cases of the final page against a stand-in of the service."""

import json
import math
import os
import signal
import time

from .environment import (Failure, app_wrapper, case, check, pid_alive, start, tagged_pids,
                          wait_until, window_geometry)
from .page import (INVOKE, PAGE_STATE, click, page_errors, page_fitted, reload_page,
                   save_page_screenshot, settle)
from .shell_cases import install_fake_browser
from .service import (API_HOST, EMAIL, PAGE_ORIGIN, SERVICE_DOMAIN, auth_path, resolve_answer,
                      start_with_service, write_saved_auth)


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


def kill_web_process_until_restored(env, service):
    """Kills the web process of a page restored once from `service` and
    waits until the page loaded again has restored the session a second
    time; returns the pids killed."""
    web = wait_until(lambda: web_process_pids(env), what="the web process")
    for pid in web:
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(pid_alive(p) for p in web), what="the web process to end")
    wait_until(lambda: len(service.posts("/v1/tokens/resolve")) == 2, timeout=30,
               what="the page to load again and restore the session")
    return web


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

    web = kill_web_process_until_restored(env, service)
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


def choose_in_menu(env, menu, entry, entries):
    """Clicks the `entry`-th of `entries` equal rows of the menu."""
    geometry = [env.geometry(w) + (w,) for w in menu]
    width, height, wid_menu = max(geometry, key=lambda g: g[0] * g[1])
    env.run(["xdotool", "mousemove", "--window", wid_menu, str(width // 2),
             str(int(height * (entry + 0.5) / entries)), "click", "1"])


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

    # On a link: one entry, which copies the link.
    menu = right_click(*box("#dashboard-link"))
    check(menu, "a menu on the link")
    env.screenshot("context-menu-link.png")
    choose_in_menu(env, menu, 0, 1)
    wait_until(lambda: env.run(["xclip", "-o", "-selection", "clipboard"]).stdout
               == "https://my.oxlet.dev/", what="the link on the clipboard")

    # In a text field: the four editing entries; the last selects all.
    env.js("""const e = document.getElementById('password'); e.value = 'secret'; e.focus();
              e.setSelectionRange(0, 0); return null""")
    menu = right_click(*box("#password"))
    check(menu, "a menu in the field")
    env.screenshot("context-menu-field.png")
    choose_in_menu(env, menu, 3, 4)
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
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "page",
                          name)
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


def popup_box(env, popup):
    """x, y, width, height of a popup window on the screen."""
    out = env.run(["xwininfo", "-id", popup]).stdout
    get = lambda key: int(out.split(key)[1].split()[0])
    return get("Absolute upper-left X:"), get("Absolute upper-left Y:"), get("Width:"), get("Height:")


@case
def service_junk_leaves_drop_down_on_screen(env):
    # What the service lists goes into the row's drop-down, a native popup
    # sized to its longest entry: 5,000 characters made one wider than X
    # takes, and the app ended. Only entries that pass the subdomain rule
    # come through; the longest the rule allows fits on the screen.
    token = "out=start proxy success"
    longest = "y" * 63
    answer = resolve_answer()
    answer["subdomains"] = [{"subdomain": "a" * 5000}, None, 42, "<b>demo</b>",
                            {"subdomain": "<i>html</i>"}, {"subdomain": "demo"},
                            {"subdomain": longest}]
    answer["plan_max_tunnels"] = "3"
    start_with_service(env, {token: answer}, saved_token=token)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")
    options = env.js("""return [...document.querySelectorAll('.row-subdomain option')]
        .map(o => o.value)""")
    check(options == ["demo", longest], f"offered {[o[:20] for o in options]}")
    settle(env)

    wid = wait_until(env.window_id, what="the window")
    env.run(["xdotool", "windowactivate", "--sync", wid])
    x, y = env.js("""const r = document.querySelector('.row-subdomain').getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]""")
    before = set(mapped_popups(env))
    env.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1"])
    popups = wait_until(lambda: [w for w in mapped_popups(env) if w not in before],
                        what="the drop-down")
    env.screenshot("drop-down-longest-subdomain.png")
    screen = env.run(["xdpyinfo"]).stdout.split("dimensions:")[1].split()[0]
    screen_width = int(screen.split("x")[0])
    for popup in popups:
        left, _, width, _ = popup_box(env, popup)
        check(0 <= left and left + width <= screen_width,
              f"the drop-down on the screen: {popup_box(env, popup)}, screen {screen}")
    # The second entry, the longest: chosen, shown cut, whole in the tooltip.
    env.run(["xdotool", "key", "Down", "Return"])
    wait_until(lambda: not [w for w in mapped_popups(env) if w not in before],
               what="the drop-down to close")
    chosen = env.js("""const s = document.querySelector('.row-subdomain');
        return [s.value, s.title, s.getBoundingClientRect().right <= innerWidth]""")
    check(chosen == [longest, longest, True], f"the chosen entry {chosen}")
    check(env.app_pid() is not None, "the app runs on")
    check(page_errors(env) == [], f"page errors {page_errors(env)}")


@case
def web_process_restart_restores_link_and_height(env):
    # The page comes back from list_tunnels: a row whose tunnel had reported
    # success shows its link again, and the window takes the height of what
    # the page then shows, the Tunnels tab, though the Files tab was open.
    token = "out=start proxy success"
    opened = install_fake_browser(env)
    service = start_with_service(env, {token: resolve_answer()}, saved_token=token)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")
    settle(env)
    click(env, "#tunnel-rows .tunnel-row:nth-child(1) .row-toggle")
    rows = wait_until(lambda: (lambda r: r if r[0][2] else None)(env.js(TUNNEL_ROWS)),
                      what="the row's link")
    check(rows == [["demo", "Отключить", "https://demo.oxlet.dev", None]], f"rows {rows}")
    wid = wait_until(env.window_id, what="the window")
    fitted = lambda: (lambda h: h if h == env.geometry(wid)[1] else None)(
        env.js("return innerHeight"))
    settle(env, 1.0)
    tunnels_height = wait_until(fitted, what="the window to fit the Tunnels tab")
    link = env.js("""const r = document.querySelector('#tunnel-rows .row-link')
        .getBoundingClientRect(); return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)]""")
    click(env, "#tab-files")
    settle(env, 1.0)
    files_height = wait_until(lambda: (lambda h: h if h != tunnels_height else None)(fitted()),
                              what="the window to fit the Files tab")
    check(files_height > tunnels_height, f"Files {files_height}, Tunnels {tunnels_height}")

    kill_web_process_until_restored(env, service)
    # WebDriver lost its session with the page's process: the window is read
    # from the outside. The Tunnels tab with the row and its link, as before.
    try:
        wait_until(lambda: env.geometry(wid)[1] == tunnels_height, timeout=10,
                   what="the window to fit the Tunnels tab again")
    except Failure as e:
        env.screenshot("after-restart-height.png")
        raise Failure(f"{e}: {env.geometry(wid)}, Tunnels {tunnels_height}, Files {files_height}")
    env.screenshot("after-restart-link.png")
    # The link is back where it was: a click there opens the tunnel's address
    # (clicks before the row is restored land on nothing).
    def click_link():
        env.run(["xdotool", "mousemove", "--window", wid, str(link[0]), str(link[1]),
                 "click", "1"])
        try:
            return wait_until(opened, timeout=1, what="the browser")
        except Failure:
            return None
    clicked = wait_until(click_link, what="the restored link to open its address")
    check(clicked == ["https://demo.oxlet.dev"], f"opened {clicked}")
    check(env.app_pid() is not None, "the app itself runs on")


@case
def share_list_scrolls_sideways_only_when_needed(env):
    # The share list scrolls sideways only when something in it is wider than
    # the list: with a few rows, and with more than it holds (a vertical
    # scrollbar).
    token = "out=start proxy success"
    folder = os.path.join(env.tmp, "папка")
    os.makedirs(folder)
    paths = [folder]
    for i in range(12):
        paths.append(os.path.join(env.tmp, f"file-{i}.txt"))
        with open(paths[-1], "w") as f:
            f.write("x" * 100)
    start_with_service(env, {token: resolve_answer()}, saved_token=token)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")
    sideways = """const l = document.getElementById('share-list');
        return [document.querySelectorAll('#share-rows .share-item').length,
                l.scrollWidth, l.clientWidth, l.scrollHeight > l.clientHeight]"""
    for shared_now, more in ((2, paths[:2]), (len(paths), paths[2:])):
        shared = env.js(INVOKE, "start_share", {"paths": more, "subdomain": "demo",
                                                "domain": SERVICE_DOMAIN, "authtoken": token})
        check("ok" in shared, f"start_share {shared}")
        # The page lists what the native side shares when it loads.
        reload_page(env)
        wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the workspace after the reload")
        click(env, "#tab-files")
        state = wait_until(lambda: (lambda s: s if s[0] == shared_now else None)(env.js(sideways)),
                           what=f"{shared_now} rows in the list")
        settle(env)
        state = env.js(sideways)
        check(state[1] == state[2] and state[3] == (shared_now > 2),
              f"{shared_now} rows, nothing sideways: {state}")
        save_page_screenshot(env, f"files-list-{shared_now}-rows.png")
    check(page_errors(env) == [], f"page errors {page_errors(env)}")


@case
def read_only_field_menu_copies_and_selects(env):
    # The browse link's field is read-only: its menu copies and selects, and
    # offers nothing that would change it.
    token = "out=start proxy success"
    shared_file = os.path.join(env.tmp, "file.txt")
    with open(shared_file, "w") as f:
        f.write("x")
    start_with_service(env, {token: resolve_answer()}, saved_token=token)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the restored workspace")
    shared = env.js(INVOKE, "start_share", {"paths": [shared_file], "subdomain": "demo",
                                            "domain": SERVICE_DOMAIN, "authtoken": token})
    check("ok" in shared, f"start_share {shared}")
    # The page lists what the native side shares when it loads.
    reload_page(env)
    wait_until(lambda: env.js(PAGE_STATE)["workspace"], what="the workspace after the reload")
    click(env, "#tab-files")
    wait_until(lambda: env.js("return document.querySelectorAll('#share-rows .share-item').length")
               == 1, what="the shared file in the list")
    click(env, "#share-browse")
    link = wait_until(lambda: env.js("""const e = document.getElementById('share-browse-link');
        return !e.closest('[hidden]') && e.value ? e.value : null"""), what="the browse link")
    check(env.js("return document.getElementById('share-browse-link').readOnly"), "read-only")
    wid = wait_until(env.window_id, what="the window")
    env.run(["xdotool", "windowactivate", "--sync", wid])
    before = set(mapped_popups(env))
    center = """const r = document.querySelector(arguments[0]).getBoundingClientRect();
        return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]"""

    def right_click(selector):
        opened = lambda: [w for w in mapped_popups(env) if w not in before]
        wait_until(lambda: not opened(), what="no menu open")
        x, y = env.js(center, selector)
        env.run(["xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "3"])
        return wait_until(opened, what=f"the menu of {selector}")

    def menu_height(selector):
        menu = right_click(selector)
        height = max(env.geometry(w)[1] for w in menu)
        env.run(["xdotool", "key", "Escape"])
        return height

    # Entries are rows of one height: a link's menu has one, a field's that
    # takes input four; the read-only field's has two.
    one = menu_height("#dashboard-link")
    read_only = menu_height("#share-browse-link")
    menu = right_click("#share-browse-link")
    env.screenshot("context-menu-read-only-field.png")
    choose_in_menu(env, menu, 1, 2)
    wait_until(lambda: env.js("""const e = document.getElementById('share-browse-link');
        return [e.selectionStart, e.selectionEnd]""") == [0, len(link)], what="select all")
    choose_in_menu(env, right_click("#share-browse-link"), 0, 2)
    wait_until(lambda: env.run(["xclip", "-o", "-selection", "clipboard"]).stdout == link,
               what="the link on the clipboard")
    check(env.js("return document.getElementById('share-browse-link').value") == link,
          "the field unchanged")
    click(env, "#tab-tunnels")
    four = menu_height("#tunnel-rows .row-port")
    check(read_only > one and four - one == 3 * (read_only - one),
          f"menu heights: link {one}, read-only field {read_only}, port field {four}")
    check(page_errors(env) == [], f"page errors {page_errors(env)}")
