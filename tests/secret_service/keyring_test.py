"""The session token against real secret stores, through oxlet-harness.

Each case runs inside its own `dbus-run-session` (see CMakeLists.txt): a
session bus of its own on which nothing provides the Secret Service unless
the case starts it, a gnome-keyring-daemon unlocked with a known password in
a temporary home, or the silent stand-in that owns the name and never
answers. `secret-tool` looks at the store from outside. Every process a case
starts is ended by the case, and the case fails if one outlives it.

usage: keyring_test.py --bin-dir DIR CASE
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

APP_ID = "dev.oxlet.client"
DOMAIN = "oxlet.example"
TOKEN = "tok-3f9c2a7e-secret-\u00fc"
FALLBACK = "oxlet: no secret store took the session token"
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def wait_until(pred, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not pred():
        check(time.monotonic() < deadline, "timed out waiting for " + what)
        time.sleep(0.05)


def compact(obj):
    """JSON as oxlet writes it: no blanks, non-ASCII as it is."""
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Env:
    def __init__(self, bin_dir, root):
        self.bin_dir = bin_dir
        self.root = root
        self.data = os.path.join(root, "data")
        self.auth = os.path.join(self.data, APP_ID, "auth.json")
        runtime = os.path.join(root, "run")
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=os.path.join(root, "home"), XDG_DATA_HOME=self.data,
                        XDG_CONFIG_HOME=os.path.join(root, "config"),
                        XDG_CACHE_HOME=os.path.join(root, "cache"), XDG_RUNTIME_DIR=runtime)
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.children = []

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, start_new_session=True, **kw)
        self.children.append(p)
        return p

    def end(self, p):
        """Ends `p` and its process group and reaps it."""
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        p.wait(timeout=30)

    def end_all(self):
        for p in self.children:
            self.end(p)
        left = [p.pid for p in self.children if pid_alive(p.pid)]
        check(not left, f"processes outlived the case: {left}")

    def wait_for_store_name(self):
        r = subprocess.run(["gdbus", "wait", "--session", "--timeout", "60",
                            "org.freedesktop.secrets"], env=self.env, capture_output=True,
                           text=True, timeout=90)
        check(r.returncode == 0, "the Secret Service's name never appeared: " + r.stderr)

    def start_keyring(self):
        """gnome-keyring-daemon with its login keyring created and unlocked."""
        p = self.start(["gnome-keyring-daemon", "--foreground", "--unlock",
                        "--components=secrets"], stdin=subprocess.PIPE,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.stdin.write(b"test password")
        p.stdin.close()
        self.wait_for_store_name()
        # The daemon owns its name before its login keyring exists: ready once
        # the default alias names an unlocked collection.
        wait_until(self.default_collection_unlocked, "the login keyring")
        return p

    def secret_service_call(self, path, method, *args):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                            "--object-path", path, "--method", method, *args],
                           env=self.env, capture_output=True, text=True, timeout=60)
        return r.stdout.strip() if r.returncode == 0 else None

    def default_collection_unlocked(self):
        alias = self.secret_service_call("/org/freedesktop/secrets",
                                         "org.freedesktop.Secret.Service.ReadAlias", "default")
        path = alias and alias.split("'")[1] if alias and "'" in alias else None
        if not path or path == "/":
            return False
        locked = self.secret_service_call(path, "org.freedesktop.DBus.Properties.Get",
                                          "org.freedesktop.Secret.Collection", "Locked")
        return locked == "(<false>,)"

    def start_silent_store(self):
        p = self.start([os.path.join(self.bin_dir, "secret-service-silent")],
                       stdout=subprocess.PIPE, text=True)
        check(p.stdout.readline().strip() == "ready", "the silent stand-in did not start")
        return p

    def secret_tool_items(self):
        """What `secret-tool search --all` finds of ours: a list of dicts."""
        r = subprocess.run(["secret-tool", "search", "--all", "xdg:schema", APP_ID],
                           env=self.env, capture_output=True, text=True, timeout=60)
        items, item = [], None
        for line in (r.stdout + r.stderr).splitlines():
            if line.startswith("["):
                item = {}
                items.append(item)
            elif " = " in line and item is not None:
                key, value = line.split(" = ", 1)
                item[key.strip()] = value
        return items

    def files_holding(self, text):
        """Every file under the case's root whose bytes contain `text`."""
        needle = text.encode()
        found = []
        for folder, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(folder, name)
                try:
                    with open(path, "rb") as f:
                        if needle in f.read():
                            found.append(path)
                except OSError:
                    pass
        return found

    def read_auth(self):
        with open(self.auth, encoding="utf-8") as f:
            return f.read()

    def write_auth(self, text):
        os.makedirs(os.path.dirname(self.auth), exist_ok=True)
        with open(self.auth, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(self.auth, 0o600)


class Harness:
    """oxlet-harness over its standard streams, one command at a time."""

    def __init__(self, env, *args):
        self.env = env
        self.p = env.start([os.path.join(env.bin_dir, "oxlet-harness"), *args],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        self.next_id = 0

    def call(self, cmd, **args):
        """The answer: ("ok", value) or ("err", text), and how long it took."""
        self.next_id += 1
        started = time.monotonic()
        self.p.stdin.write(json.dumps({"id": self.next_id, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        while True:
            line = self.p.stdout.readline()
            check(line, f"the harness ended before answering {cmd}")
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                took = time.monotonic() - started
                if "ok" in answer:
                    return ("ok", answer["ok"]), took
                return ("err", answer["err"]), took

    def close(self):
        """Ends the input, waits for the harness and gives its standard error."""
        self.p.stdin.close()
        rest = self.p.stderr.read()
        check(self.p.wait(timeout=60) == 0, "the harness failed: " + rest)
        return rest


def saved(env, h, token=TOKEN):
    answer, _ = h.call("save_authtoken", domain=DOMAIN, authtoken=token)
    check(answer == ("ok", None), f"save_authtoken: {answer}")


def loads(h, token=TOKEN):
    answer, _ = h.call("load_authtoken")
    check(answer == ("ok", {"domain": DOMAIN, "authtoken": token}), f"load_authtoken: {answer}")


def in_keyring_only(env, token=TOKEN):
    items = env.secret_tool_items()
    check(len(items) == 1, f"secret-tool finds {len(items)} items of ours: {items}")
    check(items[0].get("secret") == token, f"the stored secret: {items[0]}")
    check(items[0].get("attribute.domain") == DOMAIN, f"the stored attributes: {items[0]}")
    check(all(token not in value for key, value in items[0].items() if key.startswith("attribute")),
          f"the token in an attribute: {items[0]}")
    check(env.read_auth() == compact({"domain": DOMAIN}),
          "auth.json: " + env.read_auth())
    holding = env.files_holding(token)
    check(not holding, f"files hold the token: {holding}")


@case
def keyring_save_load_restart_clear(env):
    env.start_keyring()
    h = Harness(env, "--secret-service")
    answer, _ = h.call("load_authtoken")
    check(answer == ("ok", None), f"load before any save: {answer}")
    saved(env, h, "an earlier token")
    saved(env, h)  # replaces the item, never adds one
    in_keyring_only(env)
    loads(h)
    check(FALLBACK not in h.close(), "the fallback was announced with a store present")

    # A new run finds the session again.
    h = Harness(env, "--secret-service")
    loads(h)
    answer, _ = h.call("clear_authtoken")
    check(answer == ("ok", None), f"clear_authtoken: {answer}")
    check(env.secret_tool_items() == [], "the item outlived clear_authtoken")
    check(not os.path.exists(env.auth), "auth.json outlived clear_authtoken")
    answer, _ = h.call("load_authtoken")
    check(answer == ("ok", None), f"load after clear: {answer}")
    h.close()


@case
def keyring_upgrade_from_file(env):
    # auth.json as an earlier version left it.
    env.write_auth(compact({"domain": DOMAIN, "authtoken": TOKEN}))
    env.start_keyring()
    h = Harness(env, "--secret-service")
    loads(h)  # in-order: after the move the start made
    in_keyring_only(env)
    h.close()


@case
def fallback_without_store_then_keyring(env):
    h = Harness(env, "--secret-service")
    saved(env, h, "first")
    saved(env, h)
    check(env.read_auth() == compact({"domain": DOMAIN, "authtoken": TOKEN}),
          "auth.json: " + env.read_auth())
    check(os.stat(env.auth).st_mode & 0o777 == 0o600, "auth.json is not owner-only")
    loads(h)
    answer, _ = h.call("clear_authtoken")
    check(answer == ("ok", None), f"clear_authtoken without a store: {answer}")
    saved(env, h)

    # A store appears: the next save moves the token out of the file.
    env.start_keyring()
    saved(env, h)
    in_keyring_only(env)
    err = h.close()
    lines = [line for line in err.splitlines() if line.startswith(FALLBACK)]
    check(len(lines) == 1, "the fallback is said once: " + err)
    check(env.auth in lines[0], "the fallback line names the file: " + lines[0])
    print(lines[0])


@case
def silent_store_times_out(env):
    env.start_silent_store()
    limit = 1.5
    h = Harness(env, "--secret-service=1500")
    # Generous against a busy machine, far below a hang (or D-Bus's own 25 s).
    bound = limit + 2 + 5

    answer, took = h.call("save_authtoken", domain=DOMAIN, authtoken=TOKEN)
    check(answer == ("ok", None), f"save_authtoken: {answer}")
    check(limit <= took < bound, f"save_authtoken took {took:.1f} s")
    check(TOKEN in env.read_auth(), "the token did not fall back to auth.json")
    loads(h)  # from the file, without asking the store

    # A file that says the token is in the store: the store's silence fails the
    # command once its time is up.
    env.write_auth(compact({"domain": DOMAIN}))
    for cmd in ("load_authtoken", "clear_authtoken"):
        answer, took = h.call(cmd)
        check(answer[0] == "err" and "did not answer within 1500 ms" in answer[1],
              f"{cmd}: {answer}")
        check(limit <= took < bound, f"{cmd} took {took:.1f} s")
    err = h.close()
    check("did not answer within 1500 ms" in err, "the fallback line: " + err)
    print(answer[1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    check(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run inside dbus-run-session")
    with tempfile.TemporaryDirectory(prefix="oxlet-keyring-") as root:
        env = Env(opts.bin_dir, root)
        try:
            CASES[opts.case](env)
        except Failure as e:
            print(f"{opts.case}: FAILED: {e}", file=sys.stderr)
            env.end_all()
            return 1
        env.end_all()
    print(f"{opts.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
