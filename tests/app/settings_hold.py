#!/usr/bin/env python3
"""A live connection through the app's mixed port, for the settings scripts: an echo server of
its own on 127.0.0.1, reached through the proxy with HTTP CONNECT, and a round trip every
200 ms. Prints "open" once the tunnel stands, "echo N" after each round trip (N counts them)
and "closed: WHY" when the connection ends, then exits. Ends by itself after 240 s.

  settings_hold.py MIXED_PORT
"""
import socket
import sys
import threading
import time


def echo(server):
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return

        def serve(c):
            with c:
                while True:
                    data = c.recv(4096)
                    if not data:
                        return
                    c.sendall(data)

        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    proxy = int(sys.argv[1])
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    threading.Thread(target=echo, args=(server,), daemon=True).start()
    target = "127.0.0.1:%d" % server.getsockname()[1]
    s = socket.create_connection(("127.0.0.1", proxy), timeout=10)
    s.sendall(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1024)
        if not chunk:
            print("closed: the proxy ended the CONNECT", flush=True)
            return 1
        head += chunk
    if b" 200" not in head.split(b"\r\n", 1)[0]:
        print("closed: the proxy answered %r" % head.split(b"\r\n", 1)[0], flush=True)
        return 1
    print("open", flush=True)
    rounds = 0
    end = time.monotonic() + 240
    while time.monotonic() < end:
        try:
            s.sendall(b"ping")
            got = b""
            while len(got) < 4:
                chunk = s.recv(4 - len(got))
                if not chunk:
                    print("closed: end of stream", flush=True)
                    return 0
                got += chunk
        except OSError as e:
            print("closed: %s" % e, flush=True)
            return 0
        rounds += 1
        print("echo %d" % rounds, flush=True)
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
