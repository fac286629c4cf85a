#!/usr/bin/env python3
"""An HTTP CONNECT proxy whose health the test controls, for the group tests.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>"). Before answering each CONNECT it
reads the control file given as the first argument: "up <ms>" waits that many milliseconds and
then relays to 127.0.0.1 at the target's port; "down" closes the connection at once. Only
loopback targets are relayed.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests", "interop"))
from peers import read_head, relay, serve_per_connection  # noqa: E402


def control(path):
    try:
        with open(path) as f:
            words = f.read().split()
    except OSError:
        return None
    if len(words) == 2 and words[0] == "up":
        return int(words[1])
    return None


def serve(conn, path):
    head = read_head(conn)
    if head is None:
        conn.close()
        return
    delay = control(path)
    if delay is None:
        conn.close()
        return
    time.sleep(delay / 1000.0)
    target = head.split(b"\r\n")[0].split(b" ")[1].decode()
    _, _, port = target.rpartition(":")
    try:
        upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
    except OSError:
        conn.close()
        return
    upstream.settimeout(None)
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=relay, args=(upstream, conn), daemon=True).start()
    relay(conn, upstream)


serve_per_connection(lambda conn: serve(conn, sys.argv[1]), prefix="PORT ")
