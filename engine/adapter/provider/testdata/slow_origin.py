#!/usr/bin/env python3
"""An HTTP origin for the health-check tests.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>"). Every HEAD or GET of any path but
/stats is held for the number of milliseconds given as the first argument and answered 204.
GET /stats answers "<requests> <peak>": the requests held so far and the most held at once.
"""
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOLD = int(sys.argv[1]) / 1000.0
lock = threading.Lock()
state = {"now": 0, "peak": 0, "total": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def hold(self):
        with lock:
            state["now"] += 1
            state["total"] += 1
            state["peak"] = max(state["peak"], state["now"])
        time.sleep(HOLD)
        with lock:
            state["now"] -= 1
        self.send_response(204)
        self.end_headers()

    def do_HEAD(self):
        self.hold()

    def do_GET(self):
        if self.path != "/stats":
            self.hold()
            return
        with lock:
            body = ("%d %d" % (state["total"], state["peak"])).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
