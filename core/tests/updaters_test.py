#!/usr/bin/env python3
"""The updaters of tessikCore end to end: geo databases through POST /upgrade/geo and the
"updateGeoData" action, the dashboard through an apply and POST /upgrade/ui. nginx on a free
127.0.0.1 port serves every download; the core is driven by the fake app.

  updaters_test.py CORE [CASE...]
"""

import http.client
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import check, free_ports, run_cases, WAIT  # noqa: E402
from paths_test import Core, NOT_SAFE, wait_for  # noqa: E402
from traffic_test import Peers, start_origin  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
GEODATA = os.path.join(ROOT, "engine", "component", "geodata", "testdata")
MAKER = os.path.join(ROOT, "engine", "component", "updater", "testdata", "make_archive.py")

SITE = 'entry { country_code: "CN" domain { type: Domain value: "example.com" } }\n'
IP = 'entry { country_code: "CN" cidr { ip: "\\300\\000\\002\\000" prefix: 24 } }\n'
MORE_SITE = 'entry { country_code: "XB" domain { type: Full value: "b.test" } }\n'
MORE_IP = 'entry { country_code: "XB" cidr { ip: "\\306\\063\\144\\000" prefix: 24 } }\n'


def encode(kind, text):
    return subprocess.run(["protoc", "--proto_path=" + GEODATA,
                           "--encode=tessik.geodata.test." + kind, "geodata.proto"],
                          input=text.encode(), capture_output=True, check=True,
                          timeout=WAIT).stdout


def archive(work, kind, *specs):
    out = os.path.join(work, "archive.bin")
    subprocess.run(["python3", MAKER, kind, out, *specs], check=True, timeout=WAIT)
    with open(out, "rb") as f:
        return f.read()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Origin:
    def __init__(self, work):
        self.work = work
        self.peers = Peers(work)
        self.port, = free_ports(1)
        start_origin(self.peers, work, self.port, ["127.0.0.1"])
        self.root = os.path.join(work, "htdocs")

    def serve(self, name, data):
        path = os.path.join(self.root, name)
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def log(self):
        with open(os.path.join(self.work, "nginx-access.log")) as f:
            return f.read()

    def close(self):
        self.peers.stop_all()


def profile(origin):
    return ("geodata-mode: true\ngeo-auto-update: true\ngeo-update-interval: 7\n"
            "geox-url: {geoip: '%s', geosite: '%s', mmdb: '%s', asn: '%s'}\n"
            "rules:\n  - GEOSITE,cn,DIRECT\n  - GEOIP,cn,DIRECT,no-resolve\n  - MATCH,DIRECT\n"
            % (origin.url("geoip.dat"), origin.url("geosite.dat"), origin.url("country.mmdb"),
               origin.url("asn.mmdb")))


def case_geo_databases(core, work):
    origin = Origin(work)
    c = None
    try:
        origin.serve("geosite.dat", encode("GeoSiteList", SITE))
        origin.serve("geoip.dat", encode("GeoIPList", IP))
        c = Core(core, work)
        check(c.setup(profile(origin)) == "", "the profile applies")
        st, body = c.request("GET", "/configs")
        general = json.loads(body)
        check(general["geo-auto-update"] is True and general["geo-update-interval"] == 7,
              "GET /configs reports the profile's geo settings: %r" % body)

        new_site = encode("GeoSiteList", SITE + MORE_SITE)
        new_ip = encode("GeoIPList", IP + MORE_IP)
        origin.serve("geosite.dat", new_site)
        origin.serve("geoip.dat", new_ip)
        st, body = c.request("POST", "/upgrade/geo")
        check(st == 204, "POST /upgrade/geo: %d %r" % (st, body))
        check(read(os.path.join(c.home, "GeoSite.dat")) == new_site, "GeoSite.dat replaced")
        check(read(os.path.join(c.home, "GeoIP.dat")) == new_ip, "GeoIP.dat replaced")
        before = os.stat(os.path.join(c.home, "GeoIP.dat")).st_ino
        st, _ = c.request("POST", "/configs/geo")
        check(st == 204, "POST /configs/geo: %d" % st)
        check(os.stat(os.path.join(c.home, "GeoIP.dat")).st_ino == before, "304: not rewritten")
        log = origin.log()
        check('"GET /geoip.dat HTTP/1.1" 304' in log, "a conditional request: %s" % log[-600:])
        check("asn.mmdb" not in log and "country.mmdb" not in log,
              "unused databases are never asked for: %s" % log[-600:])

        # Refused downloads: the old file stays byte for byte, nothing is left beside it.
        for what, body in [("a list without cn", encode("GeoIPList", MORE_IP)),
                           ("an empty body", b"")]:
            origin.serve("geoip.dat", body)
            st, answer = c.request("POST", "/upgrade/geo")
            check(st == 500 and b"GeoIP database file" in answer, "%s: %r" % (what, answer))
            check(read(os.path.join(c.home, "GeoIP.dat")) == new_ip, "%s: old file kept" % what)
        os.remove(os.path.join(origin.root, "geoip.dat"))
        st, answer = c.request("POST", "/upgrade/geo")
        check(st == 500 and b"404 Not Found" in answer, "an HTML 404: %r" % answer)

        # A write that fails part-way: the core's file size limit is below the new file's size.
        big = encode("GeoIPList", IP + MORE_IP * 2000)
        origin.serve("geoip.dat", big)
        subprocess.run(["prlimit", "--pid", str(c.app.core.pid), "--fsize=%d" % (len(big) // 2)],
                       check=True, timeout=WAIT)
        st, answer = c.request("POST", "/upgrade/geo")
        check(st == 500, "a write over the size limit fails: %d %r" % (st, answer))
        check(read(os.path.join(c.home, "GeoIP.dat")) == new_ip, "the old file is intact")
        left = [n for n in os.listdir(c.home) if n.startswith("GeoIP.dat") and n != "GeoIP.dat"]
        check(not left, "no temporary file is left: %r" % left)
        check(not c.sanitizer_reports(), "sanitizer: %r" % c.sanitizer_reports())
    finally:
        if c:
            c.close()
        origin.close()


def case_update_geo_data_action(core, work):
    origin = Origin(work)
    c = None
    try:
        subprocess.run(["perl", os.path.join(ROOT, "engine", "component", "mmdb", "testdata",
                                             "write_mmdb.pl"), "country",
                        os.path.join(origin.root, "country.mmdb")], check=True, timeout=WAIT)
        subprocess.run(["perl", os.path.join(ROOT, "engine", "component", "mmdb", "testdata",
                                             "write_mmdb.pl"), "geolite-asn",
                        os.path.join(origin.root, "asn.mmdb")], check=True, timeout=WAIT)
        origin.serve("geosite.dat", encode("GeoSiteList", SITE))
        origin.serve("geoip.dat", encode("GeoIPList", IP))
        c = Core(core, work)
        check(c.setup(profile(origin)) == "", "the profile applies")
        for kind, name in [("MMDB", "my/country.mmdb"), ("ASN", "my/asn.mmdb"),
                           ("GEOIP", "my/ip.dat"), ("GEOSITE", "my/site.dat")]:
            os.makedirs(os.path.join(c.home, "my"), exist_ok=True)
            answer = c.app.call("updateGeoData", json.dumps({"geo-type": kind, "geo-name": name}))
            check(answer == "", "%s: %r" % (kind, answer))
            path = os.path.join(c.home, name)
            check(os.path.getsize(path) > 0 and os.stat(path).st_mode & 0o777 == 0o644,
                  "%s written 0644" % kind)
        for name in ["/etc/x", "../x"]:
            answer = c.app.call("updateGeoData", json.dumps({"geo-type": "MMDB", "geo-name": name}))
            check(answer.startswith(NOT_SAFE), "%s: %r" % (name, answer))
        check(not os.path.exists("/etc/x"), "nothing written to /etc/x")
        answer = c.app.call("updateGeoData", json.dumps({"geo-type": "geoip", "geo-name": "x"}))
        check(answer == "unknown geo type: geoip", "geoip: %r" % answer)
    finally:
        if c:
            c.close()
        origin.close()


def get_ui(port, path="/ui/"):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    conn.request("GET", path)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def case_dashboard(core, work):
    origin = Origin(work)
    c = None
    try:
        origin.serve("ui.zip", archive(work, "zip", "dir:dist", "file:dist/index.html=one"))
        c = Core(core, work)
        doc = "external-ui: dash\nexternal-ui-url: '%s'\n" % origin.url("ui.zip")
        check(c.setup(doc) == "", "the profile applies")
        # The apply starts the download of the empty dashboard; the controller then serves it.
        wait_for(lambda: get_ui(c.port) == (200, b"one"), "the downloaded dashboard")

        # Swaps while a client keeps asking: every answer is the old or the new page.
        seen, stop = [], threading.Event()

        def poll():
            while not stop.is_set():
                seen.append(get_ui(c.port, "/ui/index.html"))
        poller = threading.Thread(target=poll)
        poller.start()
        try:
            for n in range(5):
                origin.serve("ui.zip", archive(work, "tgz", "file:index.html=v%d" % n))
                st, body = c.request("POST", "/upgrade/ui")
                check(st == 200 and body == b'{"status":"ok"}\n', "upgrade %d: %r" % (n, body))
        finally:
            stop.set()
            poller.join(WAIT)
        check(seen and all(st == 200 for st, _ in seen),
              "no request saw a missing dashboard: %r" % [s for s in seen if s[0] != 200][:3])
        check(get_ui(c.port) == (200, b"v4"), "the last dashboard is served")

        # A bad archive: an error, and the dashboard stays.
        origin.serve("ui.zip", archive(work, "zip", "file:../evil=x"))
        st, body = c.request("POST", "/upgrade/ui")
        check(st == 500 and b"invalid file path" in body, "../evil: %r" % body)
        check(get_ui(c.port) == (200, b"v4"), "the old dashboard is still served")
        check(not os.path.exists(os.path.join(c.home, "evil")), "nothing written outside")
    finally:
        if c:
            c.close()
        origin.close()


CASES = {
    "geo_databases": case_geo_databases,
    "update_geo_data_action": case_update_geo_data_action,
    "dashboard": case_dashboard,
}

if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
