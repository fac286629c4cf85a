#!/usr/bin/env python3
"""User paths of tessikCore against links that leave the home directory, "deleteFile" of the
home directory itself, and configurations applied in quick succession that move the DNS
listener; the core driven by the fake app, its controller on a 127.0.0.1 free port.

  paths_test.py CORE [CASE...]
"""

import http.client
import json
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, Skip, check, free_ports, run_cases, WAIT  # noqa: E402

SECRET = "s3"
NOT_SAFE = "path is not subpath of home directory or SAFE_PATHS"


class Core:
    """A core with a controller and a mixed port, "config.yaml" as given."""

    def __init__(self, core, work, config=""):
        self.app = App(core, work)
        self.home = self.app.home
        self.port, self.mixed = free_ports(2)
        self.base = ("mixed-port: %d\nexternal-controller: 127.0.0.1:%d\nsecret: %s\n"
                     % (self.mixed, self.port, SECRET))
        self.write_config(config)
        self.app.init()

    def write_config(self, extra):
        with open(os.path.join(self.home, "config.yaml"), "w") as f:
            f.write(self.base + extra)

    def setup(self, extra):
        self.write_config(extra)
        return self.app.call("setupConfig", json.dumps({}))

    def request(self, method, path, body=None, auth=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        headers = {"Authorization": "Bearer " + SECRET} if auth else {}
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, data

    def sanitizer_reports(self):
        err = self.app.core.stderr()
        return [m for m in ("AddressSanitizer", "runtime error:", "LeakSanitizer") if m in err]

    def close(self):
        self.app.close()


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        # Polling a condition another process reaches; each try is itself an event wait.
        select.select([], [], [], 0.05)
    raise Failure("timed out waiting for " + what)


def snapshot(root):
    """Every entry below `root` with its size, modification time and contents (files)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            content = None
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    content = f.read()
            out[os.path.relpath(p, root)] = (st.st_mtime_ns, st.st_size, content)
    return out


def outside_tree(work):
    outside = os.path.join(work, "outside")
    os.makedirs(os.path.join(outside, "ui"))
    files = {
        "profile.yaml": "mode: direct\nlog-level: silent\n",
        "proxies.yaml": "proxies:\n- {name: o, type: socks5, server: 127.0.0.1, port: 1}\n",
        "rules.yaml": "payload:\n- DOMAIN,outside.test\n",
        "ui/index.html": "<h1>outside</h1>",
    }
    for name, text in files.items():
        with open(os.path.join(outside, name), "w") as f:
            f.write(text)
    # Older times, so that a touch or a rewrite through a link would show.
    for dirpath, _, filenames in os.walk(outside):
        for name in filenames:
            os.utime(os.path.join(dirpath, name), ns=(10**18, 10**18))
    return outside


def case_links_out_of_home(core, work):
    outside = outside_tree(work)
    os.makedirs(os.path.join(outside, "downloads"))
    before = snapshot(outside)
    c = Core(core, work)
    try:
        home = c.home
        os.symlink(outside, os.path.join(home, "out"))
        # A link as the last element that points out counts as where it points.
        os.symlink(os.path.join(outside, "rules.yaml"), os.path.join(home, "rules-link.yaml"))
        check(c.setup("mode: global\n") == "", "the first profile")
        # The directories of downloads without a path of their own, as links out.
        for name in ("proxies", "rules"):
            os.symlink(os.path.join(outside, "downloads"), os.path.join(home, name))

        # PUT /configs with a profile reached through the link.
        for path in [os.path.join(home, "out", "profile.yaml"),
                     os.path.join(home, "out", "..", "outside", "profile.yaml")]:
            st, body = c.request("PUT", "/configs", json.dumps({"path": path}))
            check(st == 400 and json.loads(body)["message"].startswith(NOT_SAFE),
                  "PUT /configs %s: %d %r" % (path, st, body))

        # Providers and the dashboard directory through the link: each profile is refused and
        # the running one stays.
        documents = {
            "file proxy provider": "proxy-providers:\n  p: {type: file, path: out/proxies.yaml}\n",
            "http proxy provider": (
                "proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p', "
                "path: out/downloaded.yaml, interval: 1}\n"),
            "file rule provider": (
                "rule-providers:\n  r: {type: file, behavior: classical, path: out/rules.yaml}\n"),
            "http rule provider": (
                "rule-providers:\n  r: {type: http, behavior: classical, "
                "url: 'http://127.0.0.1:1/r', path: out/rules-new.yaml, interval: 1}\n"),
            "rule provider through a final link": (
                "rule-providers:\n  r: {type: file, behavior: classical, "
                "path: rules-link.yaml}\n"),
            "http proxy provider without a path": (
                "proxy-providers:\n  p: {type: http, url: 'http://127.0.0.1:1/p', interval: 1}\n"),
            "http rule provider without a path": (
                "rule-providers:\n  r: {type: http, behavior: classical, "
                "url: 'http://127.0.0.1:1/r', interval: 1}\n"),
            "external-ui": "external-ui: out/ui\n",
        }
        for what, doc in documents.items():
            answer = c.setup(doc)
            check(NOT_SAFE in answer, "%s: %r" % (what, answer))
        st, body = c.request("GET", "/configs")
        check(st == 200 and json.loads(body)["mode"] == "global", "the first profile runs")
        st, _ = c.request("GET", "/ui/", auth=False)
        check(st == 404, "GET /ui/ through a link: %d" % st)

        # A geo database written through the link.
        answer = c.app.call("updateGeoData", json.dumps(
            {"geo-type": "MMDB", "geo-name": "out/geoip.metadb"}))
        check(answer.startswith(NOT_SAFE), "updateGeoData: %r" % answer)

        # A dashboard directory that was inside when applied and is a link out when served.
        ui = os.path.join(home, "ui")
        os.makedirs(ui)
        with open(os.path.join(ui, "index.html"), "w") as f:
            f.write("<h1>home</h1>")
        check(c.setup("external-ui: ui\n") == "", "a dashboard in the home directory")
        st, body = c.request("GET", "/ui/", auth=False)
        check(st == 200 and body == b"<h1>home</h1>", "the dashboard: %d %r" % (st, body))
        shutil.rmtree(ui)
        os.symlink(os.path.join(outside, "ui"), ui)
        for path in ["/ui/", "/ui/index.html"]:
            st, body = c.request("GET", path, auth=False)
            check(st == 404 and b"outside" not in body, "%s through a link: %d" % (path, st))
        check(not c.sanitizer_reports(), "sanitizer: %r" % c.sanitizer_reports())
    finally:
        c.close()
    check(snapshot(outside) == before, "the outside directory is untouched")


def case_delete_file_keeps_the_home(core, work):
    c = Core(core, work)
    try:
        home = c.home
        os.makedirs(os.path.join(home, "profiles"))
        with open(os.path.join(home, "profiles", "1.yaml"), "w") as f:
            f.write("mode: rule\n")
        before = snapshot(home)
        for path in ["", ".", "./", "..", home, home + "/", home + "/.", home + "/profiles/..",
                     os.path.dirname(home)]:
            answer = c.app.call("deleteFile", path)
            check(answer.startswith(NOT_SAFE), "deleteFile %r: %r" % (path, answer))
        check(snapshot(home) == before, "nothing removed")
        check(c.app.call("deleteFile", "profiles/1.yaml") == "", "an entry inside")
        check(not os.path.exists(os.path.join(home, "profiles", "1.yaml")), "removed")
    finally:
        c.close()


def bound_udp_ports(pid):
    """The UDP ports the process has bound, read from `ss -ulnp`."""
    out = subprocess.run(["ss", "-H", "-ulnp"], capture_output=True, text=True, timeout=WAIT)
    ports = set()
    for line in out.stdout.splitlines():
        if "pid=%d," % pid not in line:
            continue
        local = line.split()[3]
        ports.add(int(local.rsplit(":", 1)[1]))
    return ports


def case_overlapping_applies_move_the_dns_listener(core, work):
    dig = shutil.which("dig")
    if not shutil.which("ss") or not dig:
        raise Skip("ss or dig missing")
    c = Core(core, work)
    try:
        a, b = free_ports(2)
        dns = ("dns: {enable: true, listen: '127.0.0.1:%d', ipv6: false, use-hosts: true, "
               "nameserver: ['127.0.0.1:1']}\nhosts: {moved.test: 10.1.2.3}\n")
        documents = [c.base + dns % a, c.base + "dns: {enable: false}\n", c.base + dns % b]
        check(c.setup("") == "", "the first profile")
        # 60 keep CI quick under the sanitizers (about 11 s); the fault showed within ten.
        # TESSIK_APPLIES=1000 runs the full thousand (about three minutes there).
        count = int(os.environ.get("TESSIK_APPLIES", "60"))
        for i in range(count):
            body = json.dumps({"payload": documents[i % 3]})
            st, answer = c.request("PUT", "/configs", body)
            check(st == 204, "apply %d: %d %r" % (i, st, answer))
        # The last of the thousand moved the listener to B.
        if count % 3 != 0:
            st, _ = c.request("PUT", "/configs", json.dumps({"payload": documents[2]}))
            check(st == 204, "the last apply")
        pid = c.app.core.pid
        # The apply answers before its re-creation has bound the new sockets.
        wait_for(lambda: (lambda ports: a not in ports and b in ports)(bound_udp_ports(pid)),
                 "only B bound")
        run = subprocess.run([dig, "@127.0.0.1", "-p", str(b), "+short", "+time=2", "+tries=2",
                              "moved.test", "A"], capture_output=True, text=True, timeout=WAIT)
        check(run.stdout.strip() == "10.1.2.3", "dig through B: %r %r" % (run.stdout,
                                                                           run.stderr))
        check(c.app.call("getIsInit") is True, "the core answers")
        check(not c.sanitizer_reports(), "sanitizer: %r" % c.sanitizer_reports())
    finally:
        c.close()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
