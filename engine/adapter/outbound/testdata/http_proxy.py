#!/usr/bin/env python3
"""A scripted HTTP proxy for the HTTP adapter's tests.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>"), reads one request head per
connection and appends it, as JSON, to the file given as the first argument. The answer depends
on the host of the CONNECT target:
  r405.*   405 Method Not Allowed
  r204.*   204 No Content
  r502.*   502 Bad Gateway
  early.*  200, with an origin response written right behind the head in the same send
  127.0.0.1  200, then the bytes are relayed to 127.0.0.1 at the target's port
  anything else: 200, then nothing until the client closes
"""
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                                "tests", "interop"))
from peers import read_head, relay, serve_per_connection  # noqa: E402


def serve(conn, log_path):
    head = read_head(conn)
    if head is None:
        conn.close()
        return
    text, _, rest = head.partition(b"\r\n\r\n")
    lines = text.decode("latin-1").split("\r\n")
    with open(log_path, "a") as log:
        log.write(json.dumps(lines) + "\n")
    target = lines[0].split(" ")[1]
    host, _, port = target.rpartition(":")
    if host.startswith("r405."):
        conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
    elif host.startswith("r204."):
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
    elif host.startswith("r502."):
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
    elif host.startswith("early."):
        body = b"early bytes\n"
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n" +
                     b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" %
                     len(body) + body)
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
    elif host != "127.0.0.1":
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            while conn.recv(65536):
                pass
        except OSError:
            pass
    else:
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        t = threading.Thread(target=relay, args=(upstream, conn), daemon=True)
        t.start()
        relay(conn, upstream)
        t.join()
        upstream.close()
    conn.close()


if __name__ == "__main__":
    serve_per_connection(lambda conn: serve(conn, sys.argv[1]), prefix="PORT ")
