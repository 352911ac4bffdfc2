"""Opens COUNT kept-alive connections to URL, takes one whole answer on each,
prints "ready" and holds them until standard input ends.

    python3 bench/hold_idle.py URL COUNT
"""
import socket
import sys
import urllib.parse


def whole_answer(sock):
    got = b""
    while True:
        end = got.find(b"\r\n\r\n")
        if end >= 0:
            head = got[:end].decode("latin-1").lower()
            length = 0
            for line in head.split("\r\n"):
                if line.startswith("content-length:"):
                    length = int(line.split(":", 1)[1])
            if len(got) >= end + 4 + length:
                return
        part = sock.recv(65536)
        if not part:
            sys.exit("the server closed a connection early")
        got += part


def main():
    url, count = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2])
    request = f"GET {url.path}?{url.query} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    held = []
    for _ in range(count):
        sock = socket.create_connection((url.hostname, url.port))
        sock.sendall(request)
        whole_answer(sock)
        held.append(sock)
    print("ready", flush=True)
    sys.stdin.read()


main()
