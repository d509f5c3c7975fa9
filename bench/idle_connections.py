#!/usr/bin/env python3
"""Holds many idle keep-alive connections open against a loopback HTTP server, for
bench/run_http_load.sh.

    idle_connections.py PORT COUNT READY_FILE [MAX_SECONDS [FIELD_BYTES]]

Opens COUNT connections to 127.0.0.1:PORT, sends "GET /health" on each and reads the whole
answer (so each one is a served keep-alive connection, not a pending accept), then writes
the number held to READY_FILE and sleeps without sending anything until SIGTERM or
MAX_SECONDS (default 300) have passed. With FIELD_BYTES, each request carries one more header
field of that many bytes, so each server has once read a long head on every connection.
Exits 1 if a connection or an exchange fails; the file then says how many were held before
the failure."""

import signal
import socket
import sys
import time



def request(field_bytes):
    extra = b"X-Long: " + b"v" * field_bytes + b"\r\n" if field_bytes else b""
    return b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + b"\r\n"


def exchange(sock, req):
    sock.sendall(req)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the answer's body")
        body += chunk


def main():
    port, count, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    max_seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 300.0
    req = request(int(sys.argv[5]) if len(sys.argv) > 5 else 0)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    held = []
    failure = None
    try:
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            held.append(sock)
            exchange(sock, req)
    except OSError as e:
        failure = e
    with open(ready, "w") as f:
        f.write(f"{len(held) - (1 if failure else 0)}\n")
    if failure:
        print(f"idle_connections: {failure}", file=sys.stderr)
        sys.exit(1)
    deadline = time.monotonic() + max_seconds
    while time.monotonic() < deadline:
        time.sleep(min(1.0, deadline - time.monotonic()))


if __name__ == "__main__":
    main()
