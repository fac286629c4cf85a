# An update source and DNS-over-HTTPS resolver for the tests, on 127.0.0.1 with a free port:
# argv[1] is a JSON map from a request path (query left out) to [status, body]. Prints the port,
# then one line per request: the path with its query and the accept header.
import json
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer

routes = json.loads(sys.argv[1])


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0]
        print(self.path, self.headers.get("accept", ""), flush=True)
        status, body = routes.get(path, [404, ""])
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
