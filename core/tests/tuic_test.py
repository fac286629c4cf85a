#!/usr/bin/env python3
"""TUIC through the core: one tessikCore serves TUIC (its "tuic-server" and a "tuic" listener, both
with tokens and users), another carries traffic to it through TUIC nodes of both
versions. curl fetches from nginx-light through the client core's mixed port, iperf3 runs four
streams each way through port forwards, dig asks dnsmasq through UDP forwards in the native and
QUIC relay modes and over a stream (UDP-over-TCP versions 1 and 2), and a 3000-byte datagram
comes back whole from an echo. A node with a wrong password gets nothing through.

  tuic_test.py CORE [CASE...]

Every peer listens on a free port of 127.0.0.1 (the origin also on 127.0.0.2-6), is tracked by
its PID and stopped by it; every wait is bounded and waits for the event itself.
"""

import hashlib
import json
import os
import random
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, check, free_ports, run_cases, WAIT  # noqa: E402
from traffic_test import (Peers, curl, listening, program, setup, start_dnsmasq,  # noqa: E402
                          start_origin, wait_for)

USER = "00000000-0000-0000-0000-00000000c0de"
PASSWORD = "tuic pass"
TOKEN = "tuic-token"
DNS_ANSWER = "192.0.2.10"


def udp_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


class UdpEcho:
    """Sends every datagram back to where it came from, until closed."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        # A close does not wake a blocked receive: the loop looks at the flag between waits.
        self.sock.settimeout(0.1)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped.is_set():
            try:
                data, peer = self.sock.recvfrom(65536)
                self.sock.sendto(data, peer)
            except socket.timeout:
                continue
            except OSError:
                return

    def close(self):
        self.stopped.set()
        self.thread.join(WAIT)
        self.sock.close()


def echoes(port, size):
    """Whether a datagram of `size` random bytes sent to 127.0.0.1:port comes back whole; a
    lost one is sent again, a few times, as any UDP client would."""
    payload = random.randbytes(size)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        for _ in range(5):
            s.sendto(payload, ("127.0.0.1", port))
            try:
                while True:
                    data, _ = s.recvfrom(65536)
                    if data == payload:
                        return True
            except socket.timeout:
                continue
    return False


def dig(port):
    run = subprocess.run([program("dig"), "+short", "+time=2", "+tries=3", "-p", str(port),
                          "@127.0.0.1", "host.tuic.test"], capture_output=True, timeout=WAIT)
    return run.stdout.decode().split()


def iperf(port, reverse):
    """Bytes iperf3 received with 4 streams through 127.0.0.1:port for one second."""
    argv = [program("iperf3"), "-c", "127.0.0.1", "-p", str(port), "-P", "4", "-t", "1", "-J"]
    if reverse:
        argv.append("-R")
    # The server takes the next test once the last one's control connection has closed at its
    # end, which reaches it through both cores a moment after our iperf3 has exited.
    deadline = time.monotonic() + WAIT
    while True:
        run = subprocess.run(argv, capture_output=True, timeout=60)
        try:
            result = json.loads(run.stdout)
        except ValueError:
            raise Failure("iperf3 gave no result: %s" % run.stderr.decode(errors="replace"))
        if "busy" not in result.get("error", "") or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    check("error" not in result, "iperf3: %s" % result.get("error"))
    streams = result["end"]["streams"]
    check(len(streams) == 4, "iperf3 ran %d streams" % len(streams))
    return result["end"]["sum_received"]["bytes"]


def core_logs(apps):
    """The last lines each core logged, for a failure's report."""
    return "\n".join("--- %s core (%s):\n%s" % (who, app.core.state(),
                                                 app.core.stdout()[-3000:]
                                                 + app.core.stderr()[-2000:])
                     for who, app in zip(("server", "client"), apps))


def server_profile(mixed, server_port, listener_port, cwnd=0):
    extra = ", cwnd: %d" % cwnd if cwnd else ""
    return (
        "mixed-port: %d\nlog-level: debug\n"
        "tuic-server: {enable: true, listen: \"127.0.0.1:%d\", token: [%s],\n"
        "  users: {%s: \"%s\"}%s}\n"
        "listeners:\n"
        "  - {name: tq, type: tuic, port: %d, listen: 127.0.0.1, users: {%s: \"%s\"},"
        " token: [%s]}\n"
        "rules:\n  - MATCH,DIRECT\n"
    ) % (mixed, server_port, TOKEN, USER, PASSWORD, extra, listener_port, USER, PASSWORD,
         TOKEN)


# The client core's nodes: (name, port key, options).
NODES = [
    ("V5", "server", "uuid: %s, password: \"%s\"" % (USER, PASSWORD)),
    ("V5Q", "server", "uuid: %s, password: \"%s\", udp-relay-mode: quic" % (USER, PASSWORD)),
    ("V4", "server", "token: %s, udp-relay-mode: quic" % TOKEN),
    ("V4N", "server", "token: %s" % TOKEN),
    ("U1", "server", "uuid: %s, password: \"%s\", udp-over-stream: true,"
                     " udp-over-stream-version: 1" % (USER, PASSWORD)),
    ("U2", "server", "uuid: %s, password: \"%s\", udp-over-stream: true,"
                     " udp-over-stream-version: 2" % (USER, PASSWORD)),
    ("L5", "listener", "uuid: %s, password: \"%s\"" % (USER, PASSWORD)),
    ("L4", "listener", "token: %s, udp-relay-mode: quic" % TOKEN),
    ("BAD", "server", "uuid: %s, password: \"guess\"" % USER),
]
# curl through the mixed port: the origin's address picks the node.
CURL_ROUTES = [("127.0.0.2", "V5"), ("127.0.0.3", "V4"), ("127.0.0.4", "L5"), ("127.0.0.5", "L4")]
WRONG_PASSWORD_ROUTE = ("127.0.0.6", "BAD")
DIG_NODES = ["V5", "V5Q", "V4", "V4N", "U1", "U2", "L5", "L4"]
ECHO_NODES = ["V5", "V4", "L5", "L4"]  # v5 native fragments 3000 bytes, v4 sends one stream
IPERF_NODES = ["V5", "L4"]


def client_profile(mixed, ports, forwards, origin_port, dns_port, echo_port, iperf_port):
    proxies = "".join(
        "  - {name: %s, type: tuic, server: 127.0.0.1, port: %d, skip-cert-verify: true, %s}\n"
        % (name, ports[key], options) for name, key, options in NODES)
    tunnels = "".join("  - udp,127.0.0.1:%d,127.0.0.1:%d,%s\n" % (forwards["dig", n], dns_port, n)
                      for n in DIG_NODES)
    tunnels += "".join("  - udp,127.0.0.1:%d,127.0.0.1:%d,%s\n"
                       % (forwards["echo", n], echo_port, n) for n in ECHO_NODES)
    tunnels += "".join("  - tcp,127.0.0.1:%d,127.0.0.1:%d,%s\n"
                       % (forwards["iperf", n], iperf_port, n) for n in IPERF_NODES)
    rules = "".join("  - IP-CIDR,%s/32,%s,no-resolve\n" % route
                    for route in CURL_ROUTES + [WRONG_PASSWORD_ROUTE])
    return ("mixed-port: %d\nlog-level: info\nproxies:\n%stunnels:\n%srules:\n%s"
            "  - MATCH,DIRECT\n") % (mixed, proxies, tunnels, rules)


def start_cores(core, work, peers, origin_port):
    """The server core, then the client core with its forwards; (server, client, forwards)."""
    server_mixed, server_port, listener_port, client_mixed = free_ports(4)
    server_work = os.path.join(work, "server")
    os.makedirs(server_work)
    server = App(core, server_work)
    server.init()
    check(setup(server, server_profile(server_mixed, server_port, listener_port)) == "",
          "setupConfig of the server core")
    check(server.call("startListener") is True, "startListener of the server core")
    wait_for(lambda: udp_bound(server_port) and udp_bound(listener_port),
             "the TUIC server and listener bound")
    keys = ([("dig", n) for n in DIG_NODES] + [("echo", n) for n in ECHO_NODES]
            + [("iperf", n) for n in IPERF_NODES])
    forwards = dict(zip(keys, free_ports(len(keys))))
    return server, client_mixed, {"server": server_port, "listener": listener_port}, forwards


def case_both_versions_through_the_core(core, work):
    peers = Peers(work)
    apps = []
    echo = None
    try:
        origin_port, dns_port, iperf_port = free_ports(3)
        digest = start_origin(peers, work, origin_port,
                              ["127.0.0.%d" % i for i in range(1, 7)])
        start_dnsmasq(peers, "dnsmasq", dns_port, "/tuic.test/%s" % DNS_ANSWER)
        peers.start("iperf3", [program("iperf3"), "-s", "-p", str(iperf_port), "-B",
                               "127.0.0.1"], iperf_port)
        echo = UdpEcho()
        server, mixed, ports, forwards = start_cores(core, work, peers, origin_port)
        apps.append(server)
        client_work = os.path.join(work, "client")
        os.makedirs(client_work)
        client = App(core, client_work)
        apps.append(client)
        client.init()
        check(setup(client, client_profile(mixed, ports, forwards, origin_port, dns_port,
                                           echo.port, iperf_port)) == "",
              "setupConfig of the client core")
        check(client.call("startListener") is True, "startListener of the client core")
        wait_for(lambda: all(listening(p) if kind == "iperf" else udp_bound(p)
                             for (kind, _), p in forwards.items()), "the forwards bound")

        for host, node in CURL_ROUTES:
            got, err = curl(client_work, ["-x", "http://127.0.0.1:%d" % mixed],
                            "http://%s:%d/file.bin" % (host, origin_port))
            check(got == digest, "curl via %s: %s" % (node, err))

        # A wrong password: the server closes the connection and the request fails.
        got, _ = curl(client_work, ["-x", "http://127.0.0.1:%d" % mixed],
                      "http://%s:%d/file.bin" % (WRONG_PASSWORD_ROUTE[0], origin_port))
        check(got != digest, "no traffic with a wrong password")

        # One server with tokens and users serves a v4 and a v5 client at once.
        outs = []
        procs = []
        for host in ("127.0.0.2", "127.0.0.3"):
            out = os.path.join(client_work, "both-%s.bin" % host)
            outs.append(out)
            procs.append(subprocess.Popen(
                [program("curl"), "-sS", "--max-time", "60", "--noproxy", "", "-o", out, "-x",
                 "http://127.0.0.1:%d" % mixed, "http://%s:%d/file.bin" % (host, origin_port)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for proc in procs:
            check(proc.wait(timeout=90) == 0, "a concurrent curl")
        for out in outs:
            with open(out, "rb") as f:
                check(hashlib.sha256(f.read()).hexdigest() == digest, "a concurrent download")

        for node in DIG_NODES:
            got = dig(forwards["dig", node])
            check(got == [DNS_ANSWER], "dig via %s: %r" % (node, got))
        for node in ECHO_NODES:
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
    "both_versions_through_the_core": case_both_versions_through_the_core,
}

if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
