#!/usr/bin/env python3
"""An HTTP CONNECT proxy whose health the test controls, for the group tests.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>"). Before answering each CONNECT it
reads the control file given as the first argument: "up <ms>" waits that many milliseconds and
then relays to 127.0.0.1 at the target's port; "down" closes the connection at once. Only
loopback targets are relayed.
"""
import socket
import sys
import threading
import time


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    finally:
        try:
            b.shutdown(socket.SHUT_WR)
        except OSError:
            pass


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
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            conn.close()
            return
        head += data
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


def main():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, sys.argv[1]), daemon=True).start()


main()
