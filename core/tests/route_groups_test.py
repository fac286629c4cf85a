#!/usr/bin/env python3
"""The REST controller steering groups of the running core, with real proxy servers: a
selection made over REST carries new connections through the chosen node (seen with `ss -tnp`
as that server's connection to the origin) and outlives a restart of the core; a stopped node
fails its delay test; and a DNS client asks the DNS-over-HTTPS endpoint, answered by dnsmasq.

  route_groups_test.py CORE [CASE...]

Every peer listens on a free port of 127.0.0.1, is tracked by its PID and stopped by it; every
wait is bounded and waits for the event itself. A case whose peers are not installed is skipped.
"""

import http.client
import json
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, check, free_ports, run_cases, WAIT  # noqa: E402
from traffic_test import (Peers, node_proxies, program, start_dnsmasq, start_nodes,  # noqa: E402
                          start_origin, wait_for, write)

SECRET = "s3"


def rest(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        conn.request(method, path, body=body, headers={"Authorization": "Bearer " + SECRET})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def profile(mixed, controller, nodes):
    return (
        "mixed-port: %d\nexternal-controller: 127.0.0.1:%d\nsecret: %s\n"
        "profile: {store-selected: true}\n%s"
        "proxy-groups:\n"
        "  - {name: PROXY, type: select, proxies: [S, H, SS]}\n"
        "rules:\n  - MATCH,PROXY\n"
    ) % (mixed, controller, SECRET, node_proxies(nodes, ("S", "H", "SS")))


def start_core(core, work, home, text):
    app = App(core, work, home=home)
    app.init()
    write(os.path.join(app.home, "config.yaml"), text)
    check(app.call("setupConfig", json.dumps({})) == "", "setupConfig")
    check(app.call("startListener") is True, "startListener")
    return app


def held_connection(mixed, origin_port):
    """A tunnel to the origin through the core's mixed port, kept open."""
    s = socket.create_connection(("127.0.0.1", mixed), timeout=WAIT)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
              % (origin_port, origin_port))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        check(chunk, "the tunnel's answer")
        head += chunk
    check(head.startswith(b"HTTP/1.1 200"), "the tunnel: %r" % head)
    return s


def origin_client_owners(origin_port):
    """The names of the processes that hold a connection to the origin."""
    out = subprocess.run(["ss", "-tnpH", "state", "established", "( dport = :%d )" % origin_port],
                         capture_output=True, text=True, timeout=WAIT).stdout
    return {part.split('"')[0] for part in out.split('(("')[1:]}


def expect_owner(mixed, origin_port, owner, what):
    """A new tunnel through the core reaches the origin from `owner` alone."""
    tunnel = held_connection(mixed, origin_port)
    try:
        wait_for(lambda: owner in origin_client_owners(origin_port), "%s: %s" % (what, owner))
        check(origin_client_owners(origin_port) == {owner},
              "%s: only %s: %r" % (what, owner, origin_client_owners(origin_port)))
    finally:
        tunnel.close()
    wait_for(lambda: not origin_client_owners(origin_port), "the tunnel closed")


def case_selection_steers_and_survives_restart(core, work):
    peers = Peers(work)
    app = None
    try:
        origin_port, mixed, controller = free_ports(3)
        start_origin(peers, work, origin_port, ["127.0.0.1"])
        nodes = start_nodes(peers, work, origin_port)
        home = os.path.join(work, "home")
        text = profile(mixed, controller, nodes)
        app = start_core(core, work, home, text)
        wait_for(lambda: rest(controller, "GET", "/version")[0] == 200, "the controller")
        st, body = rest(controller, "GET", "/proxies/PROXY")
        check(st == 200 and json.loads(body)["now"] == "S", "the first member: %r" % body)

        # Each selection carries the next connection through its own server.
        for name, owner in [("S", "microsocks"), ("H", "tinyproxy"), ("SS", "ss-server")]:
            st, body = rest(controller, "PUT", "/proxies/PROXY", json.dumps({"name": name}))
            check(st == 204 and body == b"", "select %s: %d %r" % (name, st, body))
            expect_owner(mixed, origin_port, owner, "selected over REST")

        # The app's own action selects too (not stored: the app sends its choices again).
        for args, answer in [({"group-name": "S", "proxy-name": "H"}, "Group is not selectable"),
                             ({"group-name": "nowhere", "proxy-name": "H"}, "Not found group"),
                             ({"group-name": "PROXY", "proxy-name": "nowhere"},
                              "proxy not exist")]:
            got = app.call("changeProxy", json.dumps(args))
            check(got == answer, "changeProxy %r: %r" % (args, got))
        check(app.call("changeProxy", json.dumps({"group-name": "PROXY", "proxy-name": "H"}))
              == "", "changeProxy to H")
        expect_owner(mixed, origin_port, "tinyproxy", "selected by changeProxy")
        st, body = rest(controller, "PUT", "/proxies/PROXY", json.dumps({"name": "SS"}))
        check(st == 204, "select SS again: %d %r" % (st, body))

        # The selection is stored and read back by the next core on the same home.
        app.close()
        app = start_core(core, work, home, text)
        wait_for(lambda: rest(controller, "GET", "/version")[0] == 200, "the controller again")
        st, body = rest(controller, "GET", "/proxies/PROXY")
        check(st == 200 and json.loads(body)["now"] == "SS", "kept across a restart: %r" % body)
        expect_owner(mixed, origin_port, "ss-server", "after the restart")

        # Delay tests: a member with a live server answers, a stopped one gives 503, and the
        # group takes a time limit beyond the 16 bits a single proxy accepts.
        url = "http://127.0.0.1:%d/ok.txt" % origin_port
        st, body = rest(controller, "GET", "/proxies/S/delay?url=%s&timeout=5000" % url)
        check(st == 200 and json.loads(body)["delay"] > 0, "S delay: %d %r" % (st, body))
        st, body = rest(controller, "GET", "/proxies/S/delay?url=%s&timeout=40000" % url)
        check(st == 400, "a 40 s limit for one proxy: %d %r" % (st, body))
        st, body = rest(controller, "GET", "/group/PROXY/delay?url=%s&timeout=40000" % url)
        check(st == 200 and set(json.loads(body)) == {"S", "H", "SS"},
              "the group's delays: %d %r" % (st, body))
        peers.stop("microsocks")
        st, body = rest(controller, "GET", "/proxies/S/delay?url=%s&timeout=5000" % url)
        check(st == 503 and body == b'{"message":"An error occurred in the delay test"}\n',
              "a stopped node: %d %r" % (st, body))
    finally:
        if app:
            app.close()
        peers.stop_all()


def case_doh_answered_by_dnsmasq(core, work):
    dig = program("dig")
    peers = Peers(work)
    app = None
    try:
        dns_port, tls_port, controller = free_ports(3)
        start_dnsmasq(peers, "dnsmasq", dns_port, "/example.test/127.0.0.1")
        app = App(core, work)
        app.init()
        write(os.path.join(app.home, "config.yaml"), (
            "external-controller: 127.0.0.1:%d\nexternal-controller-tls: 127.0.0.1:%d\n"
            "secret: %s\nexternal-doh-server: /dns-query\n"
            "dns: {enable: true, ipv6: false, nameserver: [\"127.0.0.1:%d\"]}\n")
            % (controller, tls_port, SECRET, dns_port))
        check(app.call("setupConfig", json.dumps({})) == "", "setupConfig")
        wait_for(lambda: "RESTful API tls listening" in app.core.stdout(), "the TLS listener")

        # dig speaks HTTP/2 over TLS; the listener's own certificate is not checked.
        def ask(*options):
            run = subprocess.run([dig, "+https=/dns-query", *options, "+short", "+time=5",
                                  "+tries=1", "-p", str(tls_port), "@127.0.0.1",
                                  "origin.example.test", "A"],
                                 capture_output=True, text=True, timeout=WAIT)
            return run.stdout.split(), run.stderr
        for options in [(), ("+https-get",)]:
            answer, err = ask(*options)
            check(answer == ["127.0.0.1"], "dig %r: %r %r" % (options, answer, err))
        st, body = rest(controller, "GET", "/dns/query?name=origin.example.test&type=A")
        check(st == 200 and json.loads(body)["Answer"][0]["data"] == "127.0.0.1",
              "/dns/query: %d %r" % (st, body))
    finally:
        if app:
            app.close()
        peers.stop_all()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
