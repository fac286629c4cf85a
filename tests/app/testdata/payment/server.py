#!/usr/bin/env python3
"""A stand-in payment site for the in-app payment page's tests: serves this folder on a free
port of 127.0.0.1 (printed on the first line) and redirects "/redirect" to "/Pay/Success/"."""
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=os.path.dirname(os.path.abspath(__file__)), **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/redirect"):
            self.send_response(302)
            self.send_header("Location", "/Pay/Success/")
            self.end_headers()
            return
        if self.path.startswith("/Pay/Success"):
            body = b"<html><body>paid</body></html>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
