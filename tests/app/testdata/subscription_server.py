"""A subscription server on 127.0.0.1 for the screen tests: /sub answers a profile of three
nodes (SS, S and DEAD, on the ports given, else on port 9 which nobody serves) with the usage and
"content-disposition" headers, /missing a 404, /page a web page, /big 64 MiB, /empty an empty
200, /notprofile text that is no profile, /links a Base64 list of share links (LINK-SS to the
Shadowsocks server, LINK-DEAD on the dead port) named "links". Every request's path and
User-Agent are appended to the log file. Prints "ready PORT" once listening.

Usage: subscription_server.py PORT LOGFILE [SS_PORT S_PORT DEAD_PORT [SS_PASSWORD]]
"""
import base64
import http.server
import sys

SS_PORT, S_PORT, DEAD_PORT = (sys.argv[3:6] + ["9", "9", "9"])[:3]
SS_PASSWORD = sys.argv[6] if len(sys.argv) > 6 else "secret"
PROFILE = f"""mixed-port: 0
proxies:
  - {{name: SS, type: ss, server: 127.0.0.1, port: {SS_PORT}, cipher: aes-128-gcm, password: {SS_PASSWORD}}}
  - {{name: S, type: socks5, server: 127.0.0.1, port: {S_PORT}}}
  - {{name: DEAD, type: socks5, server: 127.0.0.1, port: {DEAD_PORT}}}
proxy-groups:
  - {{name: PROXY, type: select, proxies: [SS, S, DEAD]}}
rules:
  - MATCH,PROXY
"""

USERINFO = base64.urlsafe_b64encode(f"aes-128-gcm:{SS_PASSWORD}".encode()).decode().rstrip("=")
LINKS = base64.b64encode(
    f"ss://{USERINFO}@127.0.0.1:{SS_PORT}#LINK-SS\n"
    f"ss://{USERINFO}@127.0.0.1:{DEAD_PORT}#LINK-DEAD\n".encode())


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(sys.argv[2], "a") as log:
            log.write(f"{self.path} {self.headers.get('User-Agent', '')}\n")
        if self.path == "/sub":
            body = PROFILE.encode()
            self.send_response(200)
            self.send_header("subscription-userinfo",
                             "upload=1048576; download=9437184; total=10737418240; expire=1893456000")
            self.send_header("content-disposition",
                             "attachment; filename*=UTF-8''%C3%A9t%C3%A9.yaml")
        elif self.path == "/links":
            body = LINKS
            self.send_response(200)
            self.send_header("content-disposition", 'attachment; filename="links.yaml"')
        elif self.path == "/page":
            body = b"<!DOCTYPE html><html><body>sign in</body></html>"
            self.send_response(200)
        elif self.path == "/big":
            self.send_response(200)
            self.send_header("Content-Length", str(64 << 20))
            self.end_headers()
            try:
                chunk = b"#" * (1 << 20)
                for _ in range(64):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        elif self.path == "/empty":
            body = b""
            self.send_response(200)
        elif self.path == "/notprofile":
            body = b"just some words, [no profile"
            self.send_response(200)

        else:
            body = b"not here"
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("ready", server.server_port, flush=True)
server.serve_forever()
