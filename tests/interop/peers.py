#!/usr/bin/env python3
"""Small TCP peers for the end-to-end tests. Each binds 127.0.0.1 port 0 and prints its port
on the first line of stdout once it listens.

  peers.py http DIR            HTTP/1.1 file server for DIR
  peers.py http DIR RATE       the same, sending bodies at RATE bytes per second
  peers.py reply-on-eof SIZE   per connection: reads until the client half-closes, then sends
                               SIZE deterministic bytes (see reply_bytes) and closes
  peers.py close-on-eof        per connection: reads until the client half-closes, then closes
  peers.py sink                accepts and holds connections, discarding what they send
  peers.py make-file PATH SIZE writes SIZE deterministic bytes to PATH (no server)
"""
import functools
import hashlib
import http.server
import os
import random
import resource
import selectors
import socket
import sys
import threading
import time


def reply_bytes(size):
    # Seeded, so the test can compute the expected digest without talking to the peer.
    return random.Random(6455).randbytes(size)


def listen():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4096)
    return srv


def announce(port, prefix=""):
    sys.stdout.write(f"{prefix}{port}\n")
    sys.stdout.flush()


def serve_per_connection(handler, prefix=""):
    """Serves each connection in a thread of its own; `prefix` comes before the printed port."""
    srv = listen()
    announce(srv.getsockname()[1], prefix)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handler, args=(conn,), daemon=True).start()


def read_head(conn):
    """Reads until the end of an HTTP head; None if the client went first. What follows the
    head in the same reads stays in the returned bytes."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return None
        head += data
    return head


def relay(a, b):
    """Copies a to b until a ends, then half-closes b."""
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


def read_to_eof(conn):
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return


def reply_on_eof(size):
    payload = reply_bytes(size)

    def handle(conn):
        with conn:
            read_to_eof(conn)
            try:
                conn.sendall(payload)
            except OSError:
                pass  # the forwarder may have closed us completely; that is a test case

    serve_per_connection(handle)


def close_on_eof():
    def handle(conn):
        with conn:
            read_to_eof(conn)

    serve_per_connection(handle)


def sink():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    srv = listen()
    srv.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ)
    announce(srv.getsockname()[1])
    while True:
        for key, _ in sel.select():
            if key.fileobj is srv:
                try:
                    while True:
                        conn, _ = srv.accept()
                        conn.setblocking(False)
                        sel.register(conn, selectors.EVENT_READ)
                except BlockingIOError:
                    pass
                continue
            conn = key.fileobj
            try:
                data = conn.recv(1 << 20)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()


def http_server(directory, rate=0):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def copyfile(self, source, outputfile):
            if not rate:
                return super().copyfile(source, outputfile)
            # Paced at the server, so nothing in between can have fetched the body ahead.
            chunk = max(1, rate // 20)
            start = time.monotonic()
            sent = 0
            while True:
                data = source.read(chunk)
                if not data:
                    return
                outputfile.write(data)
                sent += len(data)
                ahead = sent / rate - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)

    handler = functools.partial(Quiet, directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    announce(server.server_address[1])
    server.serve_forever()


def make_file(path, size):
    rng = random.Random(1)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 8 << 20)
            f.write(rng.randbytes(n))
            left -= n


def main():
    mode = sys.argv[1]
    if mode == "http":
        http_server(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0)
    elif mode == "reply-on-eof":
        reply_on_eof(int(sys.argv[2]))
    elif mode == "close-on-eof":
        close_on_eof()
    elif mode == "sink":
        sink()
    elif mode == "make-file":
        make_file(sys.argv[2], int(sys.argv[3]))
    elif mode == "reply-digest":
        print(hashlib.sha256(reply_bytes(int(sys.argv[2]))).hexdigest())
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
