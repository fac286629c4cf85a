#!/usr/bin/env python3
"""A stand-in for the service panel, for the app's tests.

Serves on 127.0.0.1 (or --host) on a free port and prints the port on its first line. Replies
come from a table keyed by "METHOD /path?query" (that query only) or "METHOD /path" (any
query); the test changes it while running
through the control paths under /__standin/ (which are never logged):

  POST /__standin/routes   {"GET /user/info": {route}, ...}   merged into the table
  POST /__standin/reset    clears the table and the log
  POST /__standin/release  {"key": "GET /x"} (or {} for all) lets held requests answer
  GET  /__standin/log      the log: [{time, method, path, query, headers, body}, ...]

A route: {"status": 200, "headers": {...}, "json": value | "text": "..." | "size": n,
"chunked": bool, "delayMs": n, "hold": bool, "drop": "before" | "after", "times": n,
"then": {route}}. "drop" "before" closes the connection without reading the body's answer;
"after" reads the request and closes without a reply. "times" n uses the route n times and
then its "then" route (or 404). With --tls DIR a CA and a leaf for 127.0.0.1 and localhost are
made there by openssl (ca.pem is what the client trusts; the leaf also names the --host
address) and the server speaks HTTPS.
"""

import argparse
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
ROUTES = {}
LOG = []
HELD = {}  # key -> threading.Event
BUILTIN = {
    "GET /generate_204": {"status": 204},
}


def make_tls(directory, host):
    os.makedirs(directory, exist_ok=True)
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, leaf = (os.path.join(directory, n) for n in ("leaf.key", "leaf.csr", "leaf.pem"))
    ext = os.path.join(directory, "leaf.ext")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=stand-in test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        names = "IP:127.0.0.1,DNS:localhost"
        if host != "127.0.0.1":
            names += ",IP:" + host
        f.write("subjectAltName=" + names + "\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", leaf, "-days", "2", "-extfile", ext)
    return leaf, key


def decode_body(raw, content_type):
    if not raw:
        return None
    text = raw.decode("utf-8", "replace")
    if content_type.startswith("application/x-www-form-urlencoded"):
        return dict(urllib.parse.parse_qsl(text, keep_blank_values=True))
    if content_type.startswith("application/json"):
        try:
            return json.loads(text)
        except ValueError:
            return text
    return text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        length = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(length) if length else b""
        if path.startswith("/__standin/"):
            return self.control(path, raw)
        key = self.command + " " + path
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": path,
            # An absolute target: the request came as to an HTTP proxy.
            "target": self.path,
            "query": dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True)),
            "rawQuery": url.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "headerList": [[k.lower(), v] for k, v in self.headers.items()],
            "body": decode_body(raw, self.headers.get("content-type", "")),
            "peer": self.client_address[0],
        }
        with LOCK:
            LOG.append(entry)
            if url.query and (key + "?" + url.query) in ROUTES:
                key = key + "?" + url.query
            route = ROUTES.get(key) or BUILTIN.get(key)
            if route is not None and "times" in route:
                route["times"] -= 1
                if route["times"] < 0:
                    route = route.get("then")
                    ROUTES[key] = route if route is not None else {"status": 404}
                    route = ROUTES[key]
        if route is None:
            route = {"status": 404, "json": {"message": "no route " + key, "data": None}}
        self.answer(key, route)

    def answer(self, key, route):
        if route.get("delayMs"):
            time.sleep(route["delayMs"] / 1000.0)
        if route.get("hold"):
            with LOCK:
                event = HELD.setdefault(key, threading.Event())
            event.wait(60)
        if route.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        status = route.get("status", 200)
        headers = dict(route.get("headers", {}))
        if "json" in route:
            body = json.dumps(route["json"], ensure_ascii=False).encode()
            headers.setdefault("content-type", "application/json")
        elif "text" in route:
            body = route["text"].encode()
            headers.setdefault("content-type", "text/plain; charset=utf-8")
        else:
            body = None
        size = route.get("size")
        chunked = route.get("chunked", False)
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, str(v))
        if chunked:
            self.send_header("transfer-encoding", "chunked")
        elif "content-length" not in {k.lower() for k in headers}:
            self.send_header("content-length", str(size if size is not None else len(body or b"")))
        self.end_headers()
        try:
            if size is not None:
                block = b"x" * 65536
                left = size
                while left > 0:
                    piece = block[: min(left, len(block))]
                    self.write_piece(piece, chunked)
                    left -= len(piece)
            elif body:
                self.write_piece(body, chunked)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def write_piece(self, piece, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)

    def control(self, path, raw):
        arg = json.loads(raw) if raw else {}
        reply = {"ok": True}
        with LOCK:
            if path == "/__standin/routes":
                ROUTES.update(arg)
                for key, route in arg.items():
                    if not (route or {}).get("hold") and key in HELD:
                        HELD.pop(key).set()
            elif path == "/__standin/reset":
                ROUTES.clear()
                LOG.clear()
                for event in HELD.values():
                    event.set()
                HELD.clear()
            elif path == "/__standin/release":
                keys = [arg["key"]] if "key" in arg else list(ROUTES)
                for key in keys:
                    if key in ROUTES:
                        ROUTES[key] = dict(ROUTES[key], hold=False)
                    HELD.pop(key, threading.Event()).set()
            elif path == "/__standin/log":
                reply = LOG
        body = json.dumps(reply, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.handle_one()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_GET


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", help="directory for the CA and the leaf; serve HTTPS")
    parser.add_argument("--routes", help="a JSON file with the first table")
    args = parser.parse_args()
    if args.routes:
        with open(args.routes) as f:
            ROUTES.update(json.load(f))
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    if args.tls:
        leaf, key = make_tls(args.tls, args.host)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
