"""What a web process started after the app's sockets and processes exist
inherits from the app: none of them. WebKit starts its web process inheriting
every descriptor not marked close-on-exec."""

import os
import signal
import socket

from .environment import case, check, pid_alive, start, wait_until
from .page import INVOKE
from .page_cases import frpc_pids, web_process_pids
from .service import auth_path


def fd_targets(pid):
    targets = []
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{name}"))
        except OSError:
            pass
    return targets


def tcp_socket_inodes(port):
    """The loopback TCP sockets on `port`, listening or connected: their inodes."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    return inodes


def local_port(env):
    config = os.path.join(os.path.dirname(auth_path(env)), "tunnel-share-demo-0.toml")
    for line in open(config):
        if line.startswith("localPort = "):
            return int(line.split("=")[1])
    return 0


@case
def new_web_process_inherits_nothing_of_ours(env):
    start(env)
    record = os.path.join(env.tmp, "stub.txt")
    r = env.js(INVOKE, "start_tunnel", {"id": "row-1", "domain": "example.com",
                                        "authtoken": f"record={record};out=start proxy success",
                                        "subdomain": "demo", "localPort": 8080})
    check(r == {"ok": None}, f"start_tunnel {r}")
    small = os.path.join(env.tmp, "small.txt")
    large = os.path.join(env.tmp, "large.bin")
    with open(small, "w") as f:
        f.write("small")
    with open(large, "wb") as f:
        f.truncate(64 * 1024 * 1024)
    r = env.js(INVOKE, "start_share", {"paths": [small, large], "subdomain": "demo",
                                       "domain": "example.com", "authtoken": ""})
    check("ok" in r, f"start_share {r}")
    ids = [item["id"] for item in r["ok"]]
    port = local_port(env)
    check(port != 0, "the share's port")

    # A kept-alive connection after a whole answer, and a download its client
    # does not read.
    idle = socket.create_connection(("127.0.0.1", port))
    idle.sendall(f"GET /files?id={ids[0]} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    got = b""
    while not got.endswith(b"small"):
        got += idle.recv(4096)
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.sendall(f"GET /files?id={ids[1]} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    check(b"200 OK" in stalled.recv(4096), "the download started")
    frpc = wait_until(lambda: (lambda p: p if len(p) == 2 else None)(frpc_pids(env)),
                      what="the tunnel's and the share proxy's frpc")
    ours = tcp_socket_inodes(port)
    check(len(ours) >= 3, f"the listener and two accepted connections: {ours}")
    for pid in frpc:
        ours |= {t for t in fd_targets(pid) if t.startswith("pipe:")}

    old = wait_until(lambda: web_process_pids(env), what="the web process")
    for pid in old:
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not any(pid_alive(p) for p in old), what="the web process to end")
    new = wait_until(lambda: [p for p in web_process_pids(env) if p not in old],
                     what="a new web process")
    for pid in new:
        held = fd_targets(pid)
        leaked = [t for t in held if t in ours or t == "anon_inode:[pidfd]"]
        check(leaked == [], f"web process {pid} holds {leaked} of ours; all: {sorted(held)}")
    idle.close()
    stalled.close()
