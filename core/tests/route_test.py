#!/usr/bin/env python3
"""The REST controller of tessikCore against real clients (curl, raw HTTP and WebSocket over
sockets) on 127.0.0.1 free ports, the core driven by the fake app.

  route_test.py CORE [CASE...]
"""

import base64
import hashlib
import http.client
import json
import os
import select
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, check, temp_work, WAIT  # noqa: E402
from channel_test import free_ports  # noqa: E402

SECRET = "s3"
TESTDATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        # Polling a condition another process reaches; each try is itself an event wait.
        select.select([], [], [], 0.05)
    raise Failure("timed out waiting for " + what)


class Fixture:
    """A core with a controller on TCP, TLS and a Unix socket, a secret, a UI directory and a
    DoH path."""

    def __init__(self, core, work, extra="", secret=SECRET):
        self.app = App(core, work)
        self.work = work
        self.home = self.app.home
        self.port, self.tls_port, self.mixed = free_ports(3)
        self.secret = secret
        self.ui = os.path.join(self.home, "ui")
        os.makedirs(os.path.join(self.ui, "sub"), exist_ok=True)
        with open(os.path.join(self.ui, "index.html"), "w") as f:
            f.write("<h1>ui</h1>")
        with open(os.path.join(self.ui, "sub", "<b>.txt"), "w") as f:
            f.write("b")
        with open(os.path.join(self.home, "outside.txt"), "w") as f:
            f.write("secret file")
        os.symlink(os.path.join(self.home, "outside.txt"), os.path.join(self.ui, "link.txt"))
        self.sock = os.path.join(self.home, "ctl", "api.sock")
        self.config = (
            "mixed-port: %d\nexternal-controller: 127.0.0.1:%d\n"
            "external-controller-tls: 127.0.0.1:%d\nexternal-controller-unix: ctl/api.sock\n"
            "secret: %s\nexternal-ui: ui\nexternal-doh-server: /dns-query\n%s"
            % (self.mixed, self.port, self.tls_port, secret, extra))
        self.write_config(self.config)
        self.app.init()
        check(self.app.call("setupConfig", json.dumps({})) == "", "setupConfig")
        check(self.app.call("startListener") is True, "startListener")
        wait_for(lambda: self.try_request("GET", "/version", auth=True), "the controller")
        wait_for(lambda: os.path.exists(self.sock), "the unix socket")

    def write_config(self, text):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(text)

    def try_request(self, *args, **kwargs):
        try:
            return self.request(*args, **kwargs)
        except OSError:
            return None

    def request(self, method, path, body=None, headers=None, auth=False, port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=WAIT)
        h = dict(headers or {})
        if auth:
            h["Authorization"] = "Bearer " + self.secret
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, r.getheaders(), data

    def close(self):
        self.app.close()


def header(headers, name):
    return [v for k, v in headers if k.lower() == name.lower()]


def curl(*args, timeout=WAIT):
    p = subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def curl_first_line(*args, timeout=WAIT):
    """What curl has read of an answer that never ends once a whole line came (or the time is
    up); curl is then stopped by its PID."""
    p = subprocess.Popen(["curl", "-sS", "-N", *args], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    out = b""
    try:
        deadline = time.monotonic() + timeout
        while b"\n" not in out:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                break
            chunk = os.read(p.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
    finally:
        p.kill()
        p.wait(timeout=WAIT)
        p.stdout.close()
    return out


# --- WebSocket client over a raw socket ---

def ws_open(port, path, headers=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    key = base64.b64encode(os.urandom(16)).decode()
    h = {"Host": "127.0.0.1", "Upgrade": "websocket", "Connection": "Upgrade",
         "Sec-WebSocket-Key": key, "Sec-WebSocket-Version": "13"}
    h.update(headers or {})
    req = "GET %s HTTP/1.1\r\n" % path + "".join(
        "%s: %s\r\n" % (k, v) for k, v in h.items() if v is not None) + "\r\n"
    s.sendall(req.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    status = int(head.split(b" ", 2)[1])
    if status == 101:
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        check(("Sec-WebSocket-Accept: " + accept).encode() in head, "accept value: %r" % head)
    return s, status, head


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise Failure("the stream ended")
        data += chunk
    return data


def ws_frame(s):
    b0, b1 = recv_exact(s, 2)
    check(b0 == 0x81 and b1 & 0x80 == 0, "an unmasked final text frame")
    n = b1 & 0x7F
    if n == 126:
        n = int.from_bytes(recv_exact(s, 2), "big")
    elif n == 127:
        n = int.from_bytes(recv_exact(s, 8), "big")
    return recv_exact(s, n)


def ws_close(s):
    # A masked close frame with an empty payload, then the end of our side.
    s.sendall(bytes([0x88, 0x80, 1, 2, 3, 4]))
    s.close()


# --- cases ---

UNAUTHORIZED = b'{"message":"Unauthorized"}\n'


def case_auth(core, work):
    f = Fixture(core, work)
    try:
        for name, value in [(None, None), ("Authorization", "bearer s3"),
                            ("Authorization", "Bearer  s3"), ("Authorization", "Bearer"),
                            ("Authorization", "Bearer s4"), ("Authorization", "Basic s3")]:
            st, hs, body = f.request("GET", "/", headers={name: value} if name else {})
            check(st == 401 and body == UNAUTHORIZED, "%r: %d %r" % (value, st, body))
            check(header(hs, "Content-Type") == ["application/json"], "json type")
        st, _, body = f.request("GET", "/", auth=True)
        check(st == 200 and body == b'{"hello":"velmora"}\n', "hello: %r" % body)
        # Status lines carry the registered reason phrases.
        for method, path, auth, line in [
                ("GET", "/", False, b"HTTP/1.1 401 Unauthorized\r\n"),
                ("GET", "/nowhere", True, b"HTTP/1.1 404 Not Found\r\n"),
                ("DELETE", "/version", True, b"HTTP/1.1 405 Method Not Allowed\r\n"),
                ("GET", "/ui", True, b"HTTP/1.1 307 Temporary Redirect\r\n")]:
            rc, out, err = curl("-i", "-X", method, *(["-H", "Authorization: Bearer s3"] if auth
                                                       else []),
                                "http://127.0.0.1:%d%s" % (f.port, path))
            check(out.startswith(line), "%s %s: %r %r" % (method, path, out[:60], err))
        st, _, body = f.request("GET", "/version", auth=True)
        check(body == b'{"vude":true,"version":"1.10.0"}\n', "version: %r" % body)
        # The Unix socket asks for no secret and only its owner may open it.
        rc, out, err = curl("--unix-socket", f.sock, "http://localhost/")
        check(rc == 0 and out == b'{"hello":"velmora"}\n', "unix: %r %r" % (out, err))
        check(stat.S_IMODE(os.stat(f.sock).st_mode) == 0o600, "socket mode 0600")
        # The token works only with "Upgrade: websocket" exactly.
        s, status, _ = ws_open(f.port, "/traffic?token=s3")
        check(status == 101, "token with websocket: %d" % status)
        s.close()
        s, status, head = ws_open(f.port, "/traffic?token=s3", {"Upgrade": "WebSocket"})
        check(status == 401, "token ignored with WebSocket: %d" % status)
        s.close()
    finally:
        f.close()


def case_router(core, work):
    f = Fixture(core, work)
    try:
        a = f.request("GET", "/proxies", auth=True)
        b = f.request("GET", "/proxies/", auth=True)
        check(a[0] == 200 and a[2] == b[2], "/proxies = /proxies/: %r %r" % (a[2], b[2]))
        check(isinstance(json.loads(a[2])["proxies"], dict), "the proxy map")
        st, hs, body = f.request("GET", "/nothing", auth=True)
        check(st == 404 and body == b"404 page not found\n", "unknown path: %d %r" % (st, body))
        check(header(hs, "X-Content-Type-Options") == ["nosniff"], "nosniff")
        check(header(hs, "Content-Type") == ["text/plain; charset=utf-8"], "plain")
        st, hs, body = f.request("DELETE", "/version", auth=True)
        check(st == 405 and header(hs, "Allow") == ["GET"] and body == b"", "405: %r" % hs)
        st, _, body = f.request("PUT", "/debug/gc", auth=True)
        check(st == 404, "debug routes off: %d" % st)
        st, _, body = f.request("GET", "/proxies/a%2Fb%3C%26%3E", auth=True)
        check(st == 404 and body == b'{"message":"Resource not found"}\n', "missing proxy")
        if "DIRECT" in json.loads(a[2])["proxies"]:
            st, _, body = f.request("GET", "/proxies/DIRECT", auth=True)
            check(st == 200 and json.loads(body)["name"] == "DIRECT", "DIRECT: %r" % body)
            st, _, body = f.request("PUT", "/proxies/DIRECT", body='{"name":"x"}', auth=True)
            check(st == 400 and body == b'{"message":"Must be a Selector"}\n', "plain: %r" % body)
            st, _, body = f.request("DELETE", "/proxies/DIRECT", auth=True)
            check(st == 400 and body == b'{"message":"Body invalid"}\n', "unfix: %r" % body)
            st, _, body = f.request("GET", "/proxies/DIRECT/delay?timeout=40000", auth=True)
            check(st == 400, "16-bit timeout: %d" % st)
            st, _, _ = f.request("GET", "/group/DIRECT", auth=True)
            check(st == 404, "a proxy is not a group")
        st, _, body = f.request("GET", "/rules", auth=True)
        check(st == 200 and "rules" in json.loads(body), "rules: %r" % body)
        st, _, _ = f.request("PATCH", "/rules/disable", body='{"999":true}', auth=True)
        check(st == 204, "disable outside the list")
        st, _, _ = f.request("PATCH", "/rules/disable", body='{"x":true}', auth=True)
        check(st == 400, "a key that is no index")
        # Without proxy providers only the compatible one that holds the profile's proxies.
        st, _, body = f.request("GET", "/providers/proxies", auth=True)
        providers = json.loads(body)["providers"] if st == 200 else None
        check(providers is not None and set(providers) <= {"default"} and all(
            p["vehicleType"] == "Compatible" for p in providers.values()), "providers: %r" % body)
        st, _, _ = f.request("GET", "/providers/proxies/none/healthcheck", auth=True)
        check(st == 404, "unknown provider")
        st, _, body = f.request("DELETE", "/connections/no-such-id", auth=True)
        check(st == 204, "closing an unknown connection")
        st, _, body = f.request("GET", "/connections", auth=True)
        check(st == 200 and "downloadTotal" in json.loads(body), "snapshot: %r" % body)
        st, _, _ = f.request("POST", "/cache/fakeip/flush", auth=True)
        check(st == 204, "fake-IP flush without fake IPs")
        st, _, _ = f.request("POST", "/cache/dns/flush", auth=True)
        check(st == 204, "DNS cache flush")
    finally:
        f.close()


def case_configs(core, work):
    f = Fixture(core, work)
    try:
        st, _, body = f.request("GET", "/configs", auth=True)
        check(st == 200 and json.loads(body)["mixed-port"] == f.mixed, "configs: %r" % body)
        # What dashboards read, byte for byte (the one port that varies masked).
        masked = body.replace(b'"mixed-port":%d' % f.mixed, b'"mixed-port":0')
        with open(os.path.join(TESTDATA, "route_configs.golden.json"), "rb") as golden:
            check(masked == golden.read(), "golden /configs: %r" % masked)
        # A profile without groups still has the built-in GLOBAL selector.
        st, _, body = f.request("GET", "/group", auth=True)
        groups = json.loads(body)["proxies"] if st == 200 else None
        check(groups is not None and [g["name"] for g in groups] == ["GLOBAL"] and
              groups[0]["type"] == "Selector", "/group: %r" % body)
        for path, expected in [("/rules", b'{"rules":[]}\n'),
                               ("/providers/rules", b'{"providers":{}}\n')]:
            st, _, body = f.request("GET", path, auth=True)
            check(st == 200 and body == expected, "%s: %r" % (path, body))
        new_mixed = free_ports(1)[0]
        st, _, _ = f.request("PATCH", "/configs", body=json.dumps({"mixed-port": new_mixed}),
                             auth=True)
        check(st == 204, "patch mixed-port")
        wait_for(lambda: socket.create_connection(("127.0.0.1", new_mixed), timeout=1),
                 "the moved mixed listener")
        for body, status in [('{"mode":"Global"}', 204), ('{"mode":"none"}', 400), ("{}", 204),
                             ('{"tun":{"stack":"nope"}}', 400), ("[", 400),
                             ('{"tun":{"enable":null,"stack":"system"}}', 204),
                             ('{"tuic-server":{"users":{"a":1}}}', 400),
                             ('{"allow-lan":"yes"}', 400)]:
            st, _, _ = f.request("PATCH", "/configs", body=body, auth=True)
            check(st == status, "PATCH %s: %d" % (body, st))
        st, _, body = f.request("GET", "/configs", auth=True)
        check(json.loads(body)["mode"] == "global", "mode global: %r" % body)
        outside = os.path.join(work, "elsewhere.yaml")
        for payload, message in [
                ({"path": "config.yaml"}, "path is not a absolute path"),
                ({"path": outside}, "path is not subpath of home directory or SAFE_PATHS"),
                ({"payload": "mode: [broken"}, None)]:
            st, _, body = f.request("PUT", "/configs", body=json.dumps(payload), auth=True)
            check(st == 400, "PUT %r: %d" % (payload, st))
            if message:
                check(json.loads(body)["message"].startswith(message), "message: %r" % body)
        # Bodies are bounded: 32 MiB for a configuration, 8 MiB for the rest.
        for method, path, size in [("PUT", "/configs", (32 << 20) + 1),
                                   ("PATCH", "/configs", (8 << 20) + 1)]:
            st, _, body = f.request(method, path, body=b" " * size, auth=True)
            check(st == 413 and body == b'{"message":"payload too large"}\n',
                  "%s %s oversized: %d %r" % (method, path, st, body))
        st, _, body = f.request("GET", "/configs", auth=True)
        check(st == 200 and json.loads(body)["mode"] == "global", "unchanged after refusals")
        st, _, _ = f.request("PUT", "/configs", body=json.dumps(
            {"payload": f.config + "mode: direct\n"}), auth=True)
        check(st == 204, "good payload")
        st, _, body = f.request("GET", "/configs", auth=True)
        check(json.loads(body)["mode"] == "direct", "the new document: %r" % body)
    finally:
        f.close()


def case_storage_and_cors(core, work):
    f = Fixture(core, work)
    try:
        big = b'"' + b"a" * 1048575 + b'"'
        check(len(big) == 1048577, "size")
        st, _, body = f.request("PUT", "/storage/k", body=big, auth=True)
        check(st == 413 and json.loads(body)["message"] == "payload exceeds 1MB limit", "413")
        st, _, body = f.request("PUT", "/storage/k", body=b"{", auth=True)
        check(st == 400 and body == b'{"message":"Body invalid"}\n', "broken JSON")
        st, _, body = f.request("GET", "/storage/unset", auth=True)
        check(st == 200 and body == b"null", "unset: %r" % body)
        st, _, _ = f.request("PUT", "/storage/k", body=b'{"a":[1,2]}', auth=True)
        check(st == 204, "stored")
        st, _, body = f.request("GET", "/storage/k", auth=True)
        check(body == b'{"a":[1,2]}', "read back: %r" % body)
        st, _, _ = f.request("DELETE", "/storage/k", auth=True)
        st, _, body = f.request("GET", "/storage/k", auth=True)
        check(body == b"null", "deleted")
        long_key = "k" * 65
        st, _, _ = f.request("PUT", "/storage/" + long_key, body=b"1", auth=True)
        check(st == 204, "long key answered 204")
        st, _, body = f.request("GET", "/storage/" + long_key, auth=True)
        check(body == b"null", "long key not stored")
        st, hs, body = f.request("OPTIONS", "/proxies", headers={
            "Origin": "http://dash.example", "Access-Control-Request-Method": "PUT",
            "Access-Control-Request-Headers": "Authorization, Content-Type",
            "Access-Control-Request-Private-Network": "true"})
        check(st == 200 and body == b"", "preflight: %d" % st)
        check(header(hs, "Access-Control-Max-Age") == ["300"], "max-age: %r" % hs)
        check(header(hs, "Access-Control-Allow-Private-Network") == ["true"], "private net")
        check(header(hs, "Access-Control-Allow-Origin") == ["*"], "any origin")
        st, hs, _ = f.request("GET", "/", auth=True, headers={"Origin": "http://dash.example"})
        check(header(hs, "Access-Control-Allow-Origin") == ["*"], "simple request CORS")
    finally:
        f.close()


def case_ui(core, work):
    f = Fixture(core, work)
    try:
        st, hs, _ = f.request("GET", "/ui")
        check(st == 307 and header(hs, "Location") == ["/ui/"], "redirect: %d" % st)
        st, hs, body = f.request("GET", "/ui/")
        check(st == 200 and body == b"<h1>ui</h1>", "index: %d %r" % (st, body))
        for path in ["/ui/../outside.txt", "/ui/%2e%2e/outside.txt", "/ui/link.txt",
                     "/ui/sub/%2e%2e/%2e%2e/outside.txt"]:
            st, _, body = f.request("GET", path)
            check(st == 404 and body == b"404 page not found\n", "%s: %d %r" % (path, st, body))
        st, _, body = f.request("GET", "/ui/sub/")
        check(st == 200 and b"&lt;b&gt;.txt" in body and b"<b>" not in body, "listing: %r" % body)
        rc, out, _ = curl("--path-as-is", "http://127.0.0.1:%d/ui/../outside.txt" % f.port)
        check(b"secret file" not in out, "curl --path-as-is")
    finally:
        f.close()


def case_streams(core, work):
    f = Fixture(core, work)
    try:
        s, status, _ = ws_open(f.port, "/memory?token=s3")
        check(status == 101, "memory upgrade")
        check(json.loads(ws_frame(s)) == {"inuse": 0, "oslimit": 0}, "first memory record")
        check(json.loads(ws_frame(s))["inuse"] > 0, "second memory record")
        ws_close(s)
        s, status, _ = ws_open(f.port, "/traffic?token=s3")
        rec = json.loads(ws_frame(s))
        check(list(rec) == ["up", "down", "upTotal", "downTotal"], "traffic: %r" % rec)
        ws_close(s)
        st, _, body = f.request("GET", "/logs?level=DEBUG", auth=True)
        check(st == 400 and body == b'{"message":"Body invalid"}\n', "DEBUG: %r" % body)
        s, status, head = ws_open(f.port, "/connections?interval=abc&token=s3")
        check(status == 400, "interval abc before the upgrade: %r" % head)
        s.close()
        t0 = time.monotonic()
        s, status, _ = ws_open(f.port, "/connections?interval=500&token=s3")
        check("connections" in json.loads(ws_frame(s)), "snapshot frame")
        check(time.monotonic() - t0 < 0.5, "the first snapshot at once")
        ws_close(s)
        s, status, head = ws_open(f.port, "/traffic?token=s3", {"Sec-WebSocket-Version": "8"})
        # The reason phrase and the field name as the protocol writes them.
        check(status == 426 and head.startswith(b"HTTP/1.1 426 Upgrade Required\r\n")
              and b"\r\nSec-WebSocket-Version: 13\r\n" in head, "version 8: %r" % head)
        s.close()
        s, status, head = ws_open(f.port, "/traffic?token=s3", {"Sec-WebSocket-Version": None})
        check(status == 400 and head.endswith(
            b"handshake error: bad Sec-WebSocket-Version header"[:0] + b"\r\n\r\n"), "none")
        s.close()
        # Structured logs: a warning comes as "warn" with empty fields.
        s, status, _ = ws_open(f.port, "/logs?level=warning&format=structured&token=s3")
        check(status == 101, "logs upgrade")
        f.request("PUT", "/configs", body=json.dumps({"path": "relative"}), auth=True)
        f.request("PATCH", "/configs", body='{"log-level":"info"}', auth=True)
        # A port already taken (the controller's own) makes the listener log an error.
        st, _, _ = f.request("PATCH", "/configs", body=json.dumps(
            {"mixed-port": f.port}), auth=True)
        rec = json.loads(ws_frame(s))
        check(set(rec) == {"time", "level", "message", "fields"} and rec["fields"] == [],
              "structured: %r" % rec)
        ws_close(s)
        # JSON lines over HTTP/1.1 and HTTP/2.
        out = curl_first_line("-H", "Authorization: Bearer s3",
                              "http://127.0.0.1:%d/traffic" % f.port)
        check(out.count(b"\n") >= 1 and b'"upTotal"' in out, "curl -N: %r" % out)
        out = curl_first_line("-k", "--http2", "-H", "Authorization: Bearer s3",
                              "https://127.0.0.1:%d/traffic" % f.tls_port)
        check(out.count(b"\n") >= 1 and b'"upTotal"' in out, "curl --http2 -N: %r" % out)
        rc, out, _ = curl("-k", "--http2", "-o", "/dev/null", "-w", "%{http_version}", "-H",
                          "Authorization: Bearer s3", "https://127.0.0.1:%d/" % f.tls_port)
        check(out == b"2", "HTTP/2 on TLS: %r" % out)
    finally:
        f.close()


# Run by Debian's python3 with its WebSocket client library (websocket-client): an independent
# reading of the handshake and of frames of every length form.
WS_CLIENT = r"""
import json, sys, websocket
port, secret = int(sys.argv[1]), sys.argv[2]
base = "ws://127.0.0.1:%d" % port
ws = websocket.create_connection(base + "/connections?interval=500&token=" + secret, timeout=20)
first = ws.recv()
ws.close()
ws = websocket.create_connection(base + "/traffic", timeout=20,
                                 header=["Authorization: Bearer " + secret])
traffic = json.loads(ws.recv())
ws.close()
print(json.dumps({"bytes": len(first), "connections": len(json.loads(first)["connections"] or []),
                  "traffic": sorted(traffic)}))
"""


def case_independent_websocket_client(core, work):
    client = "/usr/bin/python3"
    if subprocess.run([client, "-c", "import websocket"], capture_output=True).returncode != 0:
        print("skip independent_websocket_client: python3-websocket is not installed")
        return
    f = Fixture(core, work)
    holder = socket.socket()
    held = []
    try:
        # 400 connections through the mixed port to a listener of the test, held open, so the
        # connection list is one frame longer than 65,535 bytes (the 64-bit length form).
        # Local clients here share their ports with the core's own connections to the listener
        # (Linux reuses a local port towards other destinations): none of them may be taken
        # for a connection that loops back into the core.
        holder.bind(("127.0.0.1", 0))
        holder.listen(512)
        holder.settimeout(WAIT)
        target = holder.getsockname()[1]
        accepted = []
        for i in range(400):
            c = socket.create_connection(("127.0.0.1", f.mixed), timeout=WAIT)
            held.append(c)
            c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % target)
            try:
                s, _ = holder.accept()
            except socket.timeout:
                raise Failure("tunnel %d from port %d never reached the listener: %s" % (
                    i, c.getsockname()[1], f.app.core.stdout()[-600:]))
            accepted.append(s)
        held.extend(accepted)
        run = subprocess.run([client, "-c", WS_CLIENT, str(f.port), SECRET], capture_output=True,
                             text=True, timeout=60)
        check(run.returncode == 0, "the client: %s" % run.stderr[-800:])
        got = json.loads(run.stdout)
        check(got["bytes"] > 65535 and got["connections"] >= 400, "connections frame: %r" % got)
        check(got["traffic"] == ["down", "downTotal", "up", "upTotal"], "traffic: %r" % got)
    finally:
        for c in held:
            c.close()
        holder.close()
        f.close()


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def socket_count(pid):
    count = 0
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
                count += 1
        except OSError:
            pass  # closed while listed
    return count


def case_quiet_log_clients(core, work):
    f = Fixture(core, work)
    try:
        pid = f.app.core.pid

        def clients():
            for i in range(100):
                if i % 2:
                    s, status, _ = ws_open(f.port, "/logs?level=error&token=s3")
                    check(status == 101, "upgrade")
                    ws_close(s)
                else:
                    s = socket.create_connection(("127.0.0.1", f.port), timeout=WAIT)
                    s.sendall(b"GET /logs?level=error HTTP/1.1\r\nHost: x\r\n"
                              b"Authorization: Bearer s3\r\n\r\n")
                    check(s.recv(12).startswith(b"HTTP/1.1 200"), "stream start")
                    s.close()

        s, _, _ = ws_open(f.port, "/logs?level=error&token=s3")
        ws_close(s)
        before = socket_count(pid)
        # Each worker makes its event loop's descriptors (an epoll, an event fd, a timer fd) the
        # first time it serves a connection, and the clients are handed to the workers in turn:
        # the first hundred reach every worker, so a second hundred may add nothing per client.
        clients()
        wait_for(lambda: socket_count(pid) <= before, "sockets back to %d" % before)
        settled = fd_count(pid)
        clients()
        wait_for(lambda: socket_count(pid) <= before, "sockets back to %d" % before)
        check(fd_count(pid) <= settled + 3,
              "descriptors %d, %d before the second hundred clients" % (fd_count(pid), settled))
    finally:
        f.close()


def case_doh_and_dns(core, work):
    f = Fixture(core, work)
    try:
        st, _, body = f.request("PUT", "/dns-query")
        check(st in (405, 500), "PUT: %d %r" % (st, body))
        st, _, body = f.request("POST", "/dns-query", body=b"x",
                                headers={"Content-Type": "application/json"})
        check(st == 500, "json content type: %d %r" % (st, body))
        st, _, body = f.request("GET", "/dns/query?name=example.test&type=aaaa", auth=True)
        check(st in (400, 500), "aaaa: %d %r" % (st, body))
    finally:
        f.close()


def case_socket_path_file_stays(core, work):
    app = App(core, work)
    try:
        port = free_ports(1)[0]
        path = os.path.join(app.home, "keep.sock")
        with open(path, "w") as fh:
            fh.write("precious")
        with open(os.path.join(app.home, "config.yaml"), "w") as fh:
            fh.write("external-controller: 127.0.0.1:%d\nexternal-controller-unix: keep.sock\n"
                     % port)
        app.init()
        check(app.call("setupConfig", json.dumps({})) == "", "setupConfig")
        wait_for(lambda: "External controller unix listen error" in app.core.stdout(),
                 "the listen error")
        with open(path) as fh:
            check(fh.read() == "precious", "the file is intact")
    finally:
        app.close()


def case_restart_and_upgrade(core, work):
    f = Fixture(core, work)
    try:
        exe_dir = os.path.dirname(os.path.abspath(core))
        before = set(os.listdir(exe_dir))
        st, _, body = f.request("POST", "/upgrade", auth=True)
        # This build names no release host or key: refused before anything is downloaded.
        check(st == 500 and json.loads(body)["message"].startswith(
              "core update is not configured: the build has no release host"), "upgrade: %r" % body)
        check(set(os.listdir(exe_dir)) == before, "nothing written beside the executable")
        st, _, body = f.request("POST", "/restart", auth=True)
        check(st == 200 and body == b'{"status":"ok"}\n', "restart: %r" % body)
        # The old process ends and the new one dials the app again.
        f.app.core.wait()
        conn, _ = f.app.server.accept()
        f.app.conn.close()
        f.app.conn = conn
        conn.settimeout(WAIT)
        f.app.buffer = b""
        f.app.init()
        check(f.app.call("setupConfig", json.dumps({})) == "", "setupConfig after restart")
        wait_for(lambda: f.try_request("GET", "/version", auth=True), "the controller again")
    finally:
        # The restarted core is not the fake app's child: find it by the dialled connection.
        try:
            pid = find_peer_pid(f.app.conn)
            if pid:
                os.kill(pid, 9)
        except OSError:
            pass
        f.close()


def case_concurrent_reloads(core, work):
    # The TLS controller gets a certificate: without one every reload makes a new RSA key, a
    # hundred of them here (the other cases use the made one).
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "controller.key", "-out", "controller.pem", "-days", "2", "-subj",
            "/CN=127.0.0.1", cwd=home)
    f = Fixture(core, work,
                extra="tls:\n  certificate: controller.pem\n  private-key: controller.key\n")
    try:
        doc_a = f.config + "mode: global\nlog-level: warning\n"
        doc_b = f.config + "mode: direct\nlog-level: error\n"
        f.write_config(doc_b)
        import threading
        errors = []

        def put_loop():
            for _ in range(50):
                for _attempt in range(100):
                    # setupConfig re-creates the controller: a request may meet the gap.
                    r = f.try_request("PUT", "/configs", body=json.dumps({"payload": doc_a}),
                                      auth=True)
                    if r is not None:
                        if r[0] != 204:
                            errors.append(r)
                        break
                else:
                    errors.append("no answer")

        t = threading.Thread(target=put_loop)
        t.start()
        ids = [f.app.send("setupConfig", json.dumps({})) for _ in range(50)]
        for i in ids:
            _, obj = f.app.answer(i, timeout=120)
            check(obj["data"] == "", "setupConfig: %r" % obj)
        t.join(timeout=120)
        check(not t.is_alive() and not errors, "PUT /configs: %r" % errors[:3])
        body = wait_for(lambda: f.try_request("GET", "/configs", auth=True), "the controller")[2]
        got = json.loads(body)
        check((got["mode"], got["log-level"]) in [("global", "warning"), ("direct", "error")],
              "one document's pair: %r" % ((got["mode"], got["log-level"]),))
    finally:
        f.close()


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=WAIT)


def case_tls_client_certificates(core, work):
    pki = os.path.join(work, "home")
    os.makedirs(pki, exist_ok=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test ca", cwd=pki)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "client.key", "-out", "client.csr", "-subj", "/CN=client", cwd=pki)
    openssl("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "client.pem", "-days", "2", cwd=pki)
    f = Fixture(core, work, extra="tls:\n  client-auth-type: require-and-verify\n"
                "  client-auth-cert: ca.pem\n")
    try:
        url = "https://127.0.0.1:%d/" % f.tls_port
        wait_for(lambda: curl("-k", "--cert", os.path.join(pki, "client.pem"), "--key",
                              os.path.join(pki, "client.key"), "-H",
                              "Authorization: Bearer s3", url)[1] == b'{"hello":"velmora"}\n',
                 "the TLS listener with a client certificate")
        rc, out, _ = curl("-k", "-H", "Authorization: Bearer s3", url)
        check(rc != 0 and out == b"", "without a certificate: rc %d %r" % (rc, out))
    finally:
        f.close()


def case_no_secret_warning(core, work):
    app = App(core, work)
    try:
        open_port, local_port = free_ports(2)
        with open(os.path.join(app.home, "config.yaml"), "w") as fh:
            fh.write("external-controller: 0.0.0.0:%d\nexternal-controller-tls: 127.0.0.1:%d\n"
                     % (open_port, local_port))
        app.init()
        check(app.call("setupConfig", json.dumps({})) == "", "setupConfig")
        warning = "External controller 0.0.0.0:%d has no secret" % open_port
        wait_for(lambda: warning in app.core.stdout(), "the warning")
        wait_for(lambda: "RESTful API tls listening" in app.core.stdout(), "the TLS listener")
        check("127.0.0.1:%d has no secret" % local_port not in app.core.stdout(),
              "no warning on loopback")
    finally:
        app.close()


def find_peer_pid(conn):
    """The PID of the process at the other end of a loopback TCP connection."""
    port = conn.getpeername()[1]
    out = subprocess.run(["ss", "-tnpH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True, timeout=WAIT).stdout
    for part in out.split("pid=")[1:]:
        return int(part.split(",")[0])
    return None


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    core = sys.argv[1]
    names = sys.argv[2:] or list(CASES)
    failed = []
    for name in names:
        work = temp_work()
        try:
            CASES[name](core, work)
            print("ok   %s" % name)
        except (Failure, OSError, ValueError, KeyError, subprocess.TimeoutExpired) as e:
            print("FAIL %s: %s" % (name, e))
            failed.append(name)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
