#!/usr/bin/env python3
"""A subscription to traffic: nginx serves a Base64 list of share links to the HTTP proxy
provider of a profile that a fake app applies to the built tessikCore. A selector over the
provider picks each node in turn, and curl downloads a file through the core's mixed port and
that node to nginx. Every node kind has its own real server: Shadowsocks (ss-server behind
obfs-server and behind ss-v2ray-plugin), Trojan (trojan), SOCKS5 (microsocks, with a password
that needs percent-encoding in the link), HTTP (tinyproxy with BasicAuth) and HTTPS (stunnel4 in
front of tinyproxy, with a self-signed certificate).

  subscription_test.py CORE [CASE...]

Every peer listens on a free port of 127.0.0.1 (the origin also on further 127.0.0.x addresses,
one per node, so that each node's server log names the address only that node was asked for),
is tracked by its PID and stopped by it; every wait is bounded and waits for the event itself.
A case whose peers are not installed is skipped.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "core", "tests"))
from fake_app import App, check, free_ports, run_cases, WAIT  # noqa: E402
from traffic_test import (Peers, SOCKS_PASSWORD, curl, drain, program, request_chains,  # noqa: E402
                          setup, start_origin, wait_for, work_log, write)

SS_KEY = "aes-128-gcm:ss pass/1"


def self_signed(work, name, host):
    key, cert = os.path.join(work, name + ".key"), os.path.join(work, name + ".crt")
    subprocess.run([program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=" + host, "-addext", "subjectAltName=DNS:" + host],
                   check=True, capture_output=True, timeout=WAIT)
    return key, cert


def start_servers(peers, work, origin_port):
    """The node servers; the port each node's link names, by node kind."""
    obfs, v2, tj, ms, tp, st = free_ports(6)
    cipher, password = SS_KEY.split(":", 1)
    for name, port, plugin, opts in [("ss-obfs", obfs, "obfs-server", "obfs=http"),
                                     ("ss-v2ray", v2, "ss-v2ray-plugin", "server")]:
        peers.start(name, [program("ss-server"), "-s", "127.0.0.1", "-p", str(port), "-k",
                           password, "-m", cipher, "--plugin", program(plugin),
                           "--plugin-opts", opts, "-v"], port)
    key, cert = self_signed(work, "trojan", "trojan.test")
    jconf = write(os.path.join(work, "trojan.json"), json.dumps({
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": tj,
        "remote_addr": "127.0.0.1", "remote_port": origin_port, "password": ["tpass"],
        "log_level": 1, "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]}}))
    peers.start("trojan", [program("trojan"), "-c", jconf], tj)
    peers.start("microsocks", [program("microsocks"), "-i", "127.0.0.1", "-p", str(ms),
                               "-u", "user", "-P", SOCKS_PASSWORD], ms)
    tconf = write(os.path.join(work, "tinyproxy.conf"), (
        "Port %d\nListen 127.0.0.1\nTimeout 60\nLogFile \"%s/tinyproxy-own.log\"\n"
        "LogLevel Connect\nMaxClients 100\nAllow 127.0.0.1\nBasicAuth huser hpass\n")
        % (tp, work))
    peers.start("tinyproxy", [program("tinyproxy"), "-d", "-c", tconf], tp)
    skey, scert = self_signed(work, "stunnel", "proxy.test")
    sconf = write(os.path.join(work, "stunnel.conf"), (
        "foreground = yes\npid =\noutput = %s/stunnel-own.log\n[proxy]\n"
        "accept = 127.0.0.1:%d\nconnect = 127.0.0.1:%d\ncert = %s\nkey = %s\n")
        % (work, st, tp, scert, skey))
    stunnel = shutil.which("stunnel4") or program("stunnel")
    peers.start("stunnel", [stunnel, sconf], st)
    return {"obfs": obfs, "v2": v2, "trojan": tj, "socks": ms, "http": tp, "https": st}


def links(ports, https_insecure):
    """The share links of the subscription, one per node kind, in the order a user sees them."""
    userinfo = base64.urlsafe_b64encode(SS_KEY.encode()).decode().rstrip("=")
    quote = lambda s: urllib.parse.quote(s, safe="")  # noqa: E731
    obfs = quote("obfs-local;obfs=http;obfs-host=cdn.example.test")
    v2 = quote("v2ray-plugin;mode=websocket;host=ws.example.test;path=/")
    https = "https://huser:hpass@127.0.0.1:%d" % ports["https"]
    if https_insecure:
        https += "?insecure=1"
    return [
        "ss://%s@127.0.0.1:%d?plugin=%s#ss-obfs" % (userinfo, ports["obfs"], obfs),
        "ss://%s@127.0.0.1:%d?plugin=%s#ss-v2ray" % (userinfo, ports["v2"], v2),
        "trojan://tpass@127.0.0.1:%d?allowInsecure=1&sni=trojan.test#trojan" % ports["trojan"],
        "socks5://user:%s@127.0.0.1:%d#socks" % (quote(SOCKS_PASSWORD), ports["socks"]),
        "http://huser:hpass@127.0.0.1:%d#http" % ports["http"],
        https + "#https",
    ]


USERINFO = {"Upload": 1024, "Download": 2048, "Total": 1 << 30, "Expire": 1767225600}


def start_service(peers, work):
    """A second nginx, the subscription service: it serves the list with the traffic and expiry
    header services send. Its port."""
    port, = free_ports(1)
    root = os.path.join(work, "service")
    temp = os.path.join(work, "service-temp")
    os.makedirs(root, exist_ok=True)
    os.makedirs(temp, exist_ok=True)
    header = "upload=%(Upload)d; download=%(Download)d; total=%(Total)d; expire=%(Expire)d" \
        % USERINFO
    conf = write(os.path.join(work, "service.conf"), (
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/service.pid;\n"
        "error_log %s/service-error.log;\nevents { worker_connections 64; }\n"
        "http {\n  access_log %s/service-access.log;\n"
        "  client_body_temp_path %s;\n  proxy_temp_path %s;\n  fastcgi_temp_path %s;\n"
        "  uwsgi_temp_path %s;\n  scgi_temp_path %s;\n"
        "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n"
        "    add_header subscription-userinfo \"%s\";\n  }\n}\n")
        % (work, work, work, temp, temp, temp, temp, temp, port, root, header))
    peers.start("service", [program("nginx"), "-p", work, "-c", conf, "-e",
                            os.path.join(work, "service-error.log")], port)
    return port


def publish(work, ports, https_insecure):
    """Writes the subscription nginx serves: Base64 of the links, CRLF-separated as many
    services send them, wrapped at 76 columns."""
    text = "\r\n".join(links(ports, https_insecure)) + "\r\n"
    encoded = base64.encodebytes(text.encode()).decode()
    write(os.path.join(work, "service", "sub.txt"), encoded)


def profile(mixed, service_port):
    return (
        "mixed-port: %d\nlog-level: info\n"
        "proxy-providers:\n"
        "  sub:\n"
        "    type: http\n"
        "    url: \"http://127.0.0.1:%d/sub.txt?token=secret\"\n"
        "    interval: 3600\n"
        "    health-check: {enable: false}\n"
        "proxy-groups:\n"
        "  - {name: Sub, type: select, use: [sub]}\n"
        "rules:\n"
        "  - MATCH,Sub\n"
    ) % (mixed, service_port)


# Each node kind: its name in the subscription, the proxy type the core reports, the origin
# address only that node is asked for, and the server logs that must name it.
NODES = [
    ("ss-obfs", "Shadowsocks", "127.0.0.2", ["ss-obfs"]),
    ("ss-v2ray", "Shadowsocks", "127.0.0.3", ["ss-v2ray"]),
    ("trojan", "Trojan", "127.0.0.4", ["trojan"]),
    ("socks", "Socks5", "127.0.0.5", ["microsocks"]),
    ("http", "Http", "127.0.0.6", ["tinyproxy-own"]),
    ("https", "Http", "127.0.0.7", ["tinyproxy-own", "stunnel-own"]),
]


def case_subscription_to_traffic(core, work):
    peers = Peers(work)
    app = None
    try:
        origin_port, mixed = free_ports(2)
        addresses = ["127.0.0.%d" % i for i in range(1, 8)]
        digest = start_origin(peers, work, origin_port, addresses)
        ports = start_servers(peers, work, origin_port)
        service_port = start_service(peers, work)
        publish(work, ports, https_insecure=False)

        app = App(core, work)
        app.init()
        check(app.call("startLog") is True, "startLog")
        check(setup(app, profile(mixed, service_port)) == "", "setupConfig")
        check(app.call("startListener") is True, "startListener")

        # The provider loads in the background and tells the app; it downloaded the list once,
        # and the selector holds every node in link order.
        app.message("loaded", lambda d: d == "sub")
        access = peers.log("service-access")
        check(access.count("/sub.txt") == 1, "one download of the list: %r" % access)
        listed = app.call("getProxies")["proxies"]
        check(listed["Sub"]["all"] == [n for n, _, _, _ in NODES],
              "the selector's members: %r" % listed["Sub"]["all"])
        for name, kind, _, _ in NODES:
            check(listed[name]["type"] == kind, "%s is %s: %r" % (name, kind, listed[name]))
        providers = json.loads(app.call("getExternalProviders"))
        check([(p["name"], p["type"], p["vehicle-type"], p["count"]) for p in providers]
              == [("sub", "Proxy", "HTTP", len(NODES))], "the provider records: %r" % providers)
        # The download is kept under the MD5 of its URL, and the service's figures are shown.
        url = "http://127.0.0.1:%d/sub.txt?token=secret" % service_port
        cached = os.path.join(app.home, "proxies", hashlib.md5(url.encode()).hexdigest())
        check(providers[0]["path"] == cached and os.path.exists(cached),
              "the cache file: %r" % providers[0]["path"])
        check(providers[0]["subscription-info"] == USERINFO,
              "the subscription figures: %r" % providers[0]["subscription-info"])
        updated = providers[0]["update-at"]
        check(updated[:4].isdigit() and "T" in updated and not updated.startswith("0001"),
              "the update time: %r" % updated)

        def through(name, host):
            answer = app.call("changeProxy", json.dumps({"group-name": "Sub",
                                                         "proxy-name": name}))
            check(answer == "", "select %s: %r" % (name, answer))
            return curl(work, ["-x", "http://127.0.0.1:%d" % mixed],
                        "http://%s:%d/file.bin" % (host, origin_port))

        # The HTTPS node names a self-signed server and its link does not say to trust it.
        got, _ = through("https", "127.0.0.7")
        check(got != digest and "unknown ca" in work_log(work, "stunnel-own"), "the https node refuses the self-signed certificate")
        check("127.0.0.7" not in work_log(work, "tinyproxy-own"),
              "nothing reached tinyproxy through the refused https node")

        for name, _, host, logs in NODES[:-1]:
            got, err = through(name, host)
            check(got == digest, "the file through %s: %s" % (name, err))
            for log in logs:
                wait_for(lambda: host in work_log(work, log), "%s logging %s" % (log, host),
                         timeout=10)

        # The service adds insecure=1 to the https link; an update picks it up and the
        # selector keeps its choice.
        publish(work, ports, https_insecure=True)
        answer = app.call("updateExternalProvider", "sub", timeout=60)
        check(answer == "", "updateExternalProvider: %r" % answer)
        check(peers.log("service-access").count("/sub.txt") == 2, "the list downloaded again")
        got, err = through("https", "127.0.0.7")
        check(got == digest, "the file through https: %s" % err)
        wait_for(lambda: "127.0.0.7" in work_log(work, "tinyproxy-own"),
                 "tinyproxy logging the https node's destination", timeout=10)
        check("accepted" in work_log(work, "stunnel-own"), "stunnel carried the https node")

        # The app hands the provider a list it fetched itself (two of the nodes): the group
        # follows it, and the next update from the service brings every node back.
        side = base64.b64encode("\n".join(links(ports, True)[2:4]).encode()).decode()
        answer = app.call("sideLoadExternalProvider",
                          json.dumps({"providerName": "sub", "data": side}), timeout=60)
        check(answer == "", "sideLoadExternalProvider: %r" % answer)
        members = app.call("getProxies")["proxies"]["Sub"]["all"]
        check(members == ["trojan", "socks"], "the side-loaded members: %r" % members)
        got, err = through("socks", "127.0.0.5")
        check(got == digest, "the file through the side-loaded socks node: %s" % err)
        answer = app.call("sideLoadExternalProvider",
                          json.dumps({"providerName": "nowhere", "data": side}))
        check(answer == "external provider is not exist", "an unknown provider: %r" % answer)
        check(app.call("updateExternalProvider", "sub", timeout=60) == "", "update again")
        members = app.call("getProxies")["proxies"]["Sub"]["all"]
        check(members == [n for n, _, _, _ in NODES], "every node is back: %r" % members)

        # Each connection was reported with the group and the node that carried it.
        drain(app)
        for name, _, host, _ in NODES:
            chains = request_chains(app, host, origin_port)
            check(chains and all(c == [name, "Sub"] for c, _, _ in chains[-1:]),
                  "%s: chains %r" % (host, chains))
        # The subscription URL's token is in no line the core logged.
        logged = [json.dumps(m) for m in app.messages("log")]
        check(logged, "the core logged to the app")
        check(not [line for line in logged if "secret" in line],
              "the token stays unlogged: %r" % [line for line in logged if "secret" in line])
    finally:
        if app:
            app.close()
        peers.stop_all()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
