#!/usr/bin/env python3
"""HTTP/1.1 test peer for the engine's HTTP client tests.

Listens on 127.0.0.1 at a port chosen by the system and prints "PORT <n>" once ready.
With --cert and --key it speaks TLS; --idle-timeout drops idle connections after that many
seconds.

Routes:
  /echo            200, JSON of method, path, headers (name -> list of values), body, peer port
  /redirect        redirect with status ?code= (default 302) to ?to=
  /chain           ?n=K: 302 to /chain?n=K-1 until 0, then 200 "done"
  /bytes           ?n=N bytes of "a"; &chunked=1 sends them chunked; &trailer=1 adds a trailer
  /slow            waits ?ms= milliseconds, then 200 "slow"
  /close           200 "bye" with "Connection: close"
  /reject          answers an Expect: 100-continue request with 417 without reading the body
  /cut             announces ?n= bytes, sends half of them and closes
"""

import argparse
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Header and body leave in separate writes; none should wait for the client's ACK.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def handle_expect_100(self):
        if urlsplit(self.path).path == "/reject":
            self.send_response(417)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            return False
        return super().handle_expect_100()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        url = urlsplit(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path == "/echo":
            body = self.read_body()
            headers = {}
            for name, value in self.headers.items():
                headers.setdefault(name.lower(), []).append(value)
            doc = {
                "method": self.command,
                "path": self.path,
                "headers": headers,
                "body": body.decode("latin-1"),
                "peer_port": self.client_address[1],
            }
            self.reply(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
        elif url.path == "/redirect":
            self.read_body()
            self.reply(int(query.get("code", "302")), b"", [("Location", query.get("to", "/"))])
        elif url.path == "/chain":
            self.read_body()
            n = int(query.get("n", "0"))
            if n <= 0:
                self.reply(200, b"done")
            else:
                self.reply(302, b"", [("Location", "/chain?n=%d" % (n - 1))])
        elif url.path == "/bytes":
            n = int(query.get("n", "0"))
            if query.get("chunked") == "1":
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                if query.get("trailer") == "1":
                    self.send_header("Trailer", "X-Sum")
                self.end_headers()
                left = n
                while left > 0:
                    step = min(left, 1000)
                    self.wfile.write(b"%x\r\n" % step + b"a" * step + b"\r\n")
                    left -= step
                self.wfile.write(b"0\r\n")
                if query.get("trailer") == "1":
                    self.wfile.write(b"X-Sum: %d\r\n" % n)
                self.wfile.write(b"\r\n")
            else:
                self.reply(200, b"a" * n)
        elif url.path == "/slow":
            time.sleep(int(query.get("ms", "1000")) / 1000.0)
            self.reply(200, b"slow")
        elif url.path == "/close":
            self.close_connection = True
            self.reply(200, b"bye", [("Connection", "close")])
        elif url.path == "/reject":
            self.reply(200, self.read_body())
        elif url.path == "/cut":
            n = int(query.get("n", "100"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            self.wfile.write(b"a" * (n // 2))
            self.wfile.flush()
            self.close_connection = True
        else:
            self.reply(404, b"not found")

    do_GET = route
    do_POST = route
    do_PUT = route
    do_HEAD = route
    do_DELETE = route


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--idle-timeout", type=float)
    args = parser.parse_args()
    if args.idle_timeout:
        # Keep-alive connections idle this long are dropped without a word.
        Handler.timeout = args.idle_timeout
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
