#!/usr/bin/env python3
"""Proxies whose server accepts and then says nothing, or drips a byte every 0.3 s: a user's
connection through tessikCore's mixed port ends within the dial time-out (5 s) plus 1 s, the log
names the step that timed out, and other connections keep flowing meanwhile. The servers are
threads of this script on 127.0.0.1; curl is the user.

  stalled_upstream_test.py CORE [CASE...]
"""

import http.server
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Skip, check, free_ports, run_cases  # noqa: E402

DIAL_TIMEOUT = 5.0
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"


class StallingServer:
    """Accepts every client; silent, or sends a TLS record header and then a zero byte every
    0.3 s, never finishing anything."""

    def __init__(self, drip):
        self.drip = drip
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.stop_r, self.stop_w = os.pipe()
        self.clients = []
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        head = b"\x16\x03\x03\x40\x00"
        sent = {}
        next_drip = time.monotonic()
        while True:
            wait = max(0.0, next_drip - time.monotonic()) if self.drip else None
            ready, _, _ = select.select([self.sock, self.stop_r], [], [], wait)
            if self.stop_r in ready:
                return
            if self.sock in ready:
                c, _ = self.sock.accept()
                self.clients.append(c)
                sent[c] = 0
            if self.drip and time.monotonic() >= next_drip:
                for c in self.clients:
                    byte = head[sent[c]:sent[c] + 1] or b"\0"
                    try:
                        c.send(byte, socket.MSG_DONTWAIT)
                        sent[c] += 1
                    except OSError:
                        pass
                next_drip = time.monotonic() + 0.3

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(timeout=5)
        for c in self.clients:
            c.close()
        self.sock.close()
        os.close(self.stop_r)
        os.close(self.stop_w)


class Origin:
    """A plain HTTP server on 127.0.0.1 that answers "ok"."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def profile(mixed, port):
    tls = "tls: true, skip-cert-verify: true"
    return (
        "mixed-port: %d\nmode: rule\nlog-level: warning\nproxies:\n"
        "  - {name: tj, type: trojan, server: 127.0.0.1, port: %d, password: p,"
        " skip-cert-verify: true}\n"
        "  - {name: vm, type: vmess, server: 127.0.0.1, port: %d, uuid: %s, alterId: 0,"
        " cipher: auto, %s}\n"
        "  - {name: vl, type: vless, server: 127.0.0.1, port: %d, uuid: %s, %s}\n"
        "rules:\n  - DOMAIN,tj.test,tj\n  - DOMAIN,vm.test,vm\n  - DOMAIN,vl.test,vl\n"
        "  - MATCH,DIRECT\n" % (mixed, port, port, UUID, tls, port, UUID, tls))


def curl_timed(curl, mixed, url, max_time):
    start = time.monotonic()
    run = subprocess.run([curl, "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time",
                          str(max_time), "-x", "http://127.0.0.1:%d" % mixed, url],
                         capture_output=True, timeout=max_time + 10)
    return time.monotonic() - start, run


def stalled(core, work, drip):
    curl = shutil.which("curl")
    if not curl:
        raise Skip("curl missing")
    server = StallingServer(drip)
    origin = Origin()
    app = App(core, work)
    try:
        mixed = free_ports(1)[0]
        with open(os.path.join(app.home, "config.yaml"), "w") as f:
            f.write(profile(mixed, server.port))
        app.init()
        check(app.call("setupConfig", json.dumps({})) == "", "setupConfig")
        check(app.call("startListener") is True, "startListener")
        check(app.call("startLog") is True, "startLog")
        results = {}

        def stalled_request(name):
            results[name] = curl_timed(curl, mixed, "http://%s.test/" % name, 30)

        threads = [threading.Thread(target=stalled_request, args=(n,)) for n in ("tj", "vm", "vl")]
        for t in threads:
            t.start()
        # Meanwhile the origin answers through the same core, again and again.
        flowing = 0
        deadline = time.monotonic() + DIAL_TIMEOUT - 1
        while time.monotonic() < deadline:
            took, run = curl_timed(curl, mixed, "http://127.0.0.1:%d/" % origin.port, 5)
            check(run.stdout == b"ok\n200", "the origin meanwhile: %r %r" % (run.stdout,
                                                                             run.stderr))
            flowing += 1
        for t in threads:
            t.join(timeout=30)
        check(flowing >= 3, "other connections kept flowing: %d" % flowing)
        for name, (took, run) in sorted(results.items()):
            check(took < DIAL_TIMEOUT + 1, "%s ended after %.1f s" % (name, took))
            check(not run.stdout.endswith(b"\n200"), "%s: %r" % (name, run.stdout))
        for name in ("tj", "vm", "vl"):
            _, data = app.message("log", lambda d: ("%s.test" % name) in d["Payload"] and
                                  "tls handshake timed out" in d["Payload"])
    finally:
        app.close()
        origin.close()
        server.close()


def case_silent_after_accept(core, work):
    stalled(core, work, False)


def case_dripping_a_byte_every_300ms(core, work):
    stalled(core, work, True)


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
