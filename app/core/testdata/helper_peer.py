#!/usr/bin/python3
"""A loopback HTTP peer on one of the helper service's routes: listens on the port given as the
second argument (any free one when none), prints its port, answers "/ping" with the digest given
as the first argument and 200 with an empty body to every POST, and
prints the Authorization header of each request it gets ("AUTH <value>", "-" when none)."""

import http.server
import sys

digest = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    def reply(self, body):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def note(self):
        print("AUTH", self.headers.get("Authorization", "-"), self.path, flush=True)

    def do_GET(self):
        self.note()
        self.reply(digest if self.path == "/ping" else "")

    def do_POST(self):
        self.note()
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.reply("")

    def log_message(self, *args):
        pass


port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
server = http.server.HTTPServer(("127.0.0.1", port), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
