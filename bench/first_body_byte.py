#!/usr/bin/env python3
"""GET URL with `Range: bytes=START-` and print "status bytes seconds": the
body's length and the time from sending the request to the body's first byte
(curl's time_starttransfer stops at the head, which an archive range sends
before it has read the checksums of the files ahead of the range)."""
import socket
import sys
import time
import urllib.parse

url = urllib.parse.urlsplit(sys.argv[1])
start = int(sys.argv[2])
target = url.path + ("?" + url.query if url.query else "")
with socket.create_connection((url.hostname, url.port), timeout=120) as s:
    began = time.monotonic()
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: {url.netloc}\r\n"
              f"Range: bytes={start}-\r\nConnection: close\r\n\r\n".encode())
    received = b""
    while b"\r\n\r\n" not in received:
        data = s.recv(65536)
        if not data:
            sys.exit("the connection closed before the head ended")
        received += data
    head, body = received.split(b"\r\n\r\n", 1)
    count = len(body)
    while count == 0:
        data = s.recv(65536)
        if not data:
            break
        count += len(data)
    first_byte = time.monotonic() - began
    buffer = bytearray(1 << 20)
    while (n := s.recv_into(buffer)) > 0:
        count += n
print(head.split()[1].decode(), count, f"{first_byte:.6f}")
