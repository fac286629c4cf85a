#!/usr/bin/env python3
"""Hysteria version 1 through the built tessikCore: the product has no version 1 server, so the
nodes reach the test server run as a program (hysteria_v1_server), one plain, one under XPlus
and one as "wechat-video". curl fetches from nginx-light through the core's mixed port, iperf3
runs one stream each way through port forwards and dig asks dnsmasq through UDP forwards, for
each kind. A node with a wrong auth string gets nothing through, and the core logs why.

  hysteria_test.py CORE V1_SERVER [CASE...]

Every peer listens on a free port of 127.0.0.1, is tracked by its PID and stopped by it; every
wait is bounded and waits for the event itself.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "core", "tests"))
from fake_app import App, Failure, check, free_ports, run_cases  # noqa: E402
from traffic_test import (Peers, curl, listening, program, setup, start_dnsmasq,  # noqa: E402
                          start_origin, wait_for)
from tuic_test import dig, iperf, udp_bound  # noqa: E402

AUTH = "v1 auth"
XPLUS = "xplus key"
DNS_ANSWER = "192.0.2.11"
V1_SERVER = None  # the program, from the command line

# The test servers: (name, obfuscation key, protocol).
SERVERS = [("plain", "", "udp"), ("xplus", XPLUS, "udp"), ("wechat", "", "wechat-video")]
# The client core's nodes: (name, server, options).
NODES = [
    ("P", "plain", "auth-str: \"%s\"" % AUTH),
    ("X", "xplus", "auth-str: \"%s\", obfs: \"%s\"" % (AUTH, XPLUS)),
    ("W", "wechat", "auth-str: \"%s\", protocol: wechat-video" % AUTH),
    ("BAD", "plain", "auth-str: \"guess\""),
]
GOOD = ["P", "X", "W"]
CURL_ROUTES = [("127.0.0.2", "P"), ("127.0.0.3", "X"), ("127.0.0.4", "W")]
WRONG_AUTH_ROUTE = ("127.0.0.5", "BAD")


def client_profile(mixed, ports, forwards, dns_port, iperf_port):
    proxies = "".join(
        "  - {name: %s, type: hysteria, server: 127.0.0.1, port: %d, up: \"100 Mbps\","
        " down: \"100 Mbps\", skip-cert-verify: true, %s}\n"
        % (name, ports[server], options) for name, server, options in NODES)
    tunnels = "".join("  - udp,127.0.0.1:%d,127.0.0.1:%d,%s\n" % (forwards["dig", n], dns_port, n)
                      for n in GOOD)
    tunnels += "".join("  - tcp,127.0.0.1:%d,127.0.0.1:%d,%s\n"
                       % (forwards["iperf", n], iperf_port, n) for n in GOOD)
    rules = "".join("  - IP-CIDR,%s/32,%s,no-resolve\n" % route
                    for route in CURL_ROUTES + [WRONG_AUTH_ROUTE])
    return ("mixed-port: %d\nlog-level: info\nproxies:\n%stunnels:\n%srules:\n%s"
            "  - MATCH,DIRECT\n") % (mixed, proxies, tunnels, rules)


def case_version_1_through_the_core(core, work):
    peers = Peers(work)
    app = None
    try:
        origin_port, dns_port, iperf_port, mixed = free_ports(4)
        digest = start_origin(peers, work, origin_port, ["127.0.0.%d" % i for i in range(1, 6)])
        start_dnsmasq(peers, "dnsmasq", dns_port, "/tuic.test/%s" % DNS_ANSWER)
        peers.start("iperf3", [program("iperf3"), "-s", "-p", str(iperf_port), "-B",
                               "127.0.0.1"], iperf_port)
        ports = dict(zip([s[0] for s in SERVERS], free_ports(len(SERVERS))))
        for name, key, protocol in SERVERS:
            port = ports[name]
            peers.start(name, [V1_SERVER, "127.0.0.1", str(port), AUTH, key, protocol], port,
                        ready=lambda port=port: udp_bound(port))

        keys = [("dig", n) for n in GOOD] + [("iperf", n) for n in GOOD]
        forwards = dict(zip(keys, free_ports(len(keys))))
        app = App(core, work)
        app.init()
        check(setup(app, client_profile(mixed, ports, forwards, dns_port, iperf_port)) == "",
              "setupConfig")
        check(app.call("startListener") is True, "startListener")
        wait_for(lambda: all(listening(p) if kind == "iperf" else udp_bound(p)
                             for (kind, _), p in forwards.items()), "the forwards bound")

        for host, node in CURL_ROUTES:
            got, err = curl(work, ["-x", "http://127.0.0.1:%d" % mixed],
                            "http://%s:%d/file.bin" % (host, origin_port))
            check(got == digest, "curl via %s: %s" % (node, err))
        got, _ = curl(work, ["-x", "http://127.0.0.1:%d" % mixed],
                      "http://%s:%d/file.bin" % (WRONG_AUTH_ROUTE[0], origin_port))
        check(got != digest, "no traffic with a wrong auth string")
        wait_for(lambda: "auth error: wrong password" in app.core.stdout() + app.core.stderr(),
                 "the refusal in the core's log")

        for node in GOOD:
            got = dig(forwards["dig", node])
            check(got == [DNS_ANSWER], "dig via %s: %r" % (node, got))
            for reverse in (False, True):
                got = iperf(forwards["iperf", node], reverse)
                check(got > 1 << 20, "iperf3 via %s%s: %d bytes" %
                      (node, " reversed" if reverse else "", got))
    except Failure as e:
        logs = app.core.stdout()[-3000:] + app.core.stderr()[-2000:] if app else ""
        raise Failure("%s\n--- core:\n%s" % (e, logs))
    finally:
        if app:
            app.close()
        peers.stop_all()


CASES = {
    "version_1_through_the_core": case_version_1_through_the_core,
}

if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: hysteria_test.py CORE V1_SERVER [CASE...]")
    V1_SERVER = sys.argv.pop(2)
    sys.exit(run_cases(__doc__, CASES, sys.argv))
