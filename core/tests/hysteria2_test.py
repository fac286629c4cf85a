#!/usr/bin/env python3
"""Hysteria2 through the core: one tessikCore serves "hysteria2" listeners (plain, under
Salamander, and with each kind of masquerade), another carries traffic to them through
hysteria2 nodes. curl fetches from nginx-light through the client core's mixed port, iperf3
runs one stream each way through port forwards, dig asks dnsmasq and a 3000-byte datagram
comes back whole from an echo (fragmented), with and without Salamander. A node with a wrong
password gets nothing through. Debian's ngtcp2 client, an independent HTTP/3 stack, probes the
servers as an outsider: the file masquerade serves its directory byte-exact and nothing outside
it, the http masquerade answers with nginx's page, an unreachable site gives 502 and no
masquerade gives 404.

  hysteria2_test.py CORE [CASE...]

Every peer listens on a free port of 127.0.0.1, is tracked by its PID and stopped by it; every
wait is bounded and waits for the event itself.
"""

import hashlib
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, check, free_ports, run_cases, WAIT  # noqa: E402
from traffic_test import (Peers, curl, listening, program, setup, start_dnsmasq,  # noqa: E402
                          start_origin, wait_for)
from tuic_test import UdpEcho, core_logs, dig, echoes, iperf, udp_bound  # noqa: E402

PASSWORD = "hy pass"
COVER = "salamander cover"
DNS_ANSWER = "192.0.2.10"

# The server core's listeners: (name, options beyond the common ones).
LISTENERS = [
    ("plain", "masquerade: \"file://%(site)s\""),
    ("cover", "obfs: salamander, obfs-password: \"%s\"" % COVER),
    ("proxy", "masquerade: \"http://127.0.0.1:%(origin)d\""),
    ("unreachable", "masquerade: \"http://127.0.0.1:%(dead)d\""),
    ("none", ""),
]
# The client core's nodes: (name, listener, options).
NODES = [
    ("P", "plain", "password: \"%s\"" % PASSWORD),
    ("S", "cover", "password: \"%s\", obfs: salamander, obfs-password: \"%s\"" % (PASSWORD, COVER)),
    ("BAD", "plain", "password: \"guess\""),
]
CURL_ROUTES = [("127.0.0.2", "P"), ("127.0.0.3", "S")]
WRONG_PASSWORD_ROUTE = ("127.0.0.4", "BAD")
UDP_NODES = ["P", "S"]
IPERF_NODES = ["P", "S"]


def server_profile(mixed, ports, values):
    entries = "".join(
        "  - {name: %s, type: hysteria2, port: %d, listen: 127.0.0.1, users: {alice: \"%s\"},"
        " certificate: \"%s\", private-key: \"%s\"%s}\n"
        % (name, ports[name], PASSWORD, values["cert"], values["key"],
           (", " + options % values) if options else "")
        for name, options in LISTENERS)
    return ("mixed-port: %d\nlog-level: debug\nlisteners:\n%srules:\n  - MATCH,DIRECT\n"
            % (mixed, entries))


def client_profile(mixed, ports, forwards, dns_port, echo_port, iperf_port):
    proxies = "".join(
        "  - {name: %s, type: hysteria2, server: 127.0.0.1, port: %d, skip-cert-verify: true, %s}\n"
        % (name, ports[listener], options) for name, listener, options in NODES)
    tunnels = "".join("  - udp,127.0.0.1:%d,127.0.0.1:%d,%s\n" % (forwards["dig", n], dns_port, n)
                      for n in UDP_NODES)
    tunnels += "".join("  - udp,127.0.0.1:%d,127.0.0.1:%d,%s\n"
                       % (forwards["echo", n], echo_port, n) for n in UDP_NODES)
    tunnels += "".join("  - tcp,127.0.0.1:%d,127.0.0.1:%d,%s\n"
                       % (forwards["iperf", n], iperf_port, n) for n in IPERF_NODES)
    rules = "".join("  - IP-CIDR,%s/32,%s,no-resolve\n" % route
                    for route in CURL_ROUTES + [WRONG_PASSWORD_ROUTE])
    return ("mixed-port: %d\nlog-level: info\nproxies:\n%stunnels:\n%srules:\n%s"
            "  - MATCH,DIRECT\n") % (mixed, proxies, tunnels, rules)


def probe(work, port, path, method="GET", data=None):
    """What Debian's ngtcp2 client gets from an HTTP/3 request to our server: (status, body).
    The body comes from its --download directory, the status from its header dump."""
    out = os.path.join(work, "probe-%d" % random.getrandbits(32))
    os.makedirs(out)
    argv = [program("gtlsclient"), "--exit-on-all-streams-close", "--download=" + out,
            "--timeout=10s", "-m", method]
    if data is not None:
        body = os.path.join(out + "-body")
        with open(body, "wb") as f:
            f.write(data)
        argv.append("--data=" + body)
    argv += ["127.0.0.1", str(port), "https://hysteria%s" % path]
    run = subprocess.run(argv, capture_output=True, timeout=WAIT)
    text = run.stdout.decode(errors="replace") + run.stderr.decode(errors="replace")
    status = re.search(r"\[:status: (\d+)\]", text)
    check(status is not None, "gtlsclient got no status for %s: %s" % (path, text[-2000:]))
    name = os.path.basename(path.split("?")[0]) or "index.html"
    body = b""
    if os.path.exists(os.path.join(out, name)):
        with open(os.path.join(out, name), "rb") as f:
            body = f.read()
    return int(status.group(1)), body


def case_through_the_core(core, work):
    peers = Peers(work)
    apps = []
    echo = None
    try:
        origin_port, dns_port, iperf_port, dead_port = free_ports(4)
        digest = start_origin(peers, work, origin_port, ["127.0.0.%d" % i for i in range(1, 5)])
        start_dnsmasq(peers, "dnsmasq", dns_port, "/tuic.test/%s" % DNS_ANSWER)
        peers.start("iperf3", [program("iperf3"), "-s", "-p", str(iperf_port), "-B",
                               "127.0.0.1"], iperf_port)
        echo = UdpEcho()

        server_work = os.path.join(work, "server")
        os.makedirs(server_work)
        server = App(core, server_work)
        apps.append(server)
        server.init()
        site = os.path.join(server.home, "site")
        os.makedirs(os.path.join(site, "sub"))
        page = random.Random(62).randbytes(70000)
        with open(os.path.join(site, "page.bin"), "wb") as f:
            f.write(page)
        with open(os.path.join(site, "auth"), "w") as f:
            f.write("the site's own /auth\n")
        with open(os.path.join(work, "secret.txt"), "w") as f:
            f.write("outside the site\n")
        os.symlink(os.path.join(work, "secret.txt"), os.path.join(site, "sub", "link.txt"))
        names = [name for name, _ in LISTENERS]
        server_mixed, client_mixed, *listener_ports = free_ports(2 + len(names))
        ports = dict(zip(names, listener_ports))
        # A certificate of our own: the prober checks nothing, but its TLS stack wants a
        # certificate with a subject.
        cert, key = os.path.join(server.home, "cert.pem"), os.path.join(server.home, "key.pem")
        subprocess.run([program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=hysteria", "-days", "2",
                        "-keyout", key, "-out", cert], check=True, capture_output=True,
                       timeout=WAIT)
        values = {"site": site, "origin": origin_port, "dead": dead_port, "cert": cert,
                  "key": key}
        check(setup(server, server_profile(server_mixed, ports, values)) == "",
              "setupConfig of the server core")
        check(server.call("startListener") is True, "startListener of the server core")
        wait_for(lambda: all(udp_bound(p) for p in ports.values()), "the listeners bound")

        # An outsider's view of each server.
        status, body = probe(work, ports["plain"], "/page.bin")
        check(status == 200 and body == page, "the file masquerade: %d, %d bytes" %
              (status, len(body)))
        status, body = probe(work, ports["plain"], "/auth", "POST", b"no credentials")
        check(status == 200 and body == b"the site's own /auth\n",
              "a POST to /auth without credentials gets the site: %d" % status)
        for path in ("/../secret.txt", "/%2e%2e/secret.txt", "/sub/%2e%2e/%2e%2e/secret.txt",
                     "/sub/link.txt"):
            status, body = probe(work, ports["plain"], path)
            check(status == 404 and b"outside" not in body, "%s stays inside: %d" % (path, status))
        status, body = probe(work, ports["none"], "/page.bin")
        check(status == 404, "no masquerade: %d" % status)
        # The http masquerade forwards the request: nginx's page comes back.
        status, body = probe(work, ports["proxy"], "/ok.txt")
        check(status == 200 and body == b"ok\n", "the http masquerade: %d, %r" % (status, body))
        status, body = probe(work, ports["unreachable"], "/ok.txt")
        check(status == 502 and body == b"", "an unreachable site: %d, %r" % (status, body))

        keys = ([("dig", n) for n in UDP_NODES] + [("echo", n) for n in UDP_NODES]
                + [("iperf", n) for n in IPERF_NODES])
        forwards = dict(zip(keys, free_ports(len(keys))))
        client_work = os.path.join(work, "client")
        os.makedirs(client_work)
        client = App(core, client_work)
        apps.append(client)
        client.init()
        check(setup(client, client_profile(client_mixed, ports, forwards, dns_port, echo.port,
                                           iperf_port)) == "", "setupConfig of the client core")
        check(client.call("startListener") is True, "startListener of the client core")
        wait_for(lambda: all(listening(p) if kind == "iperf" else udp_bound(p)
                             for (kind, _), p in forwards.items()), "the forwards bound")

        for host, node in CURL_ROUTES:
            got, err = curl(client_work, ["-x", "http://127.0.0.1:%d" % client_mixed],
                            "http://%s:%d/file.bin" % (host, origin_port))
            check(got == digest, "curl via %s: %s" % (node, err))
        got, _ = curl(client_work, ["-x", "http://127.0.0.1:%d" % client_mixed],
                      "http://%s:%d/file.bin" % (WRONG_PASSWORD_ROUTE[0], origin_port))
        check(got != digest, "no traffic with a wrong password")

        for node in UDP_NODES:
            got = dig(forwards["dig", node])
            check(got == [DNS_ANSWER], "dig via %s: %r" % (node, got))
            check(echoes(forwards["echo", node], 3000), "3000 bytes echoed via %s" % node)
            check(echoes(forwards["echo", node], 100), "100 bytes echoed via %s" % node)
        for node in IPERF_NODES:
            for reverse in (False, True):
                got = iperf(forwards["iperf", node], reverse)
                check(got > 1 << 20, "iperf3 via %s%s: %d bytes" %
                      (node, " reversed" if reverse else "", got))
    except Failure as e:
        raise Failure("%s\n%s" % (e, core_logs(apps)))
    finally:
        for app in apps:
            app.close()
        if echo:
            echo.close()
        peers.stop_all()


CASES = {
    "through_the_core": case_through_the_core,
}

if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
