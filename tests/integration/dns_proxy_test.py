#!/usr/bin/env python3
"""A proxy of type "dns" through the built tessikCore: a port forward without a proxy of its
own carries DNS to 127.0.0.2:53, where nothing listens; a rule sends port 53 to the "dns"
proxy, which answers with the core's own DNS service, whose nameserver is a dnsmasq on
loopback. dig over UDP and over TCP gets dnsmasq's answers; dnsmasq's query log shows it was
asked.

  dns_proxy_test.py CORE [CASE...]

Every peer listens on a free port of 127.0.0.1, is tracked by its PID and stopped by it; every
wait is bounded and waits for the event itself. A case whose peers are not installed is skipped.
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "core", "tests"))
from fake_app import App, check, free_ports, run_cases, WAIT  # noqa: E402
from traffic_test import Peers, program, setup, start_dnsmasq, wait_for  # noqa: E402


def profile(forward_port, upstream_port):
    return (
        "log-level: info\n"
        "dns:\n"
        "  enable: true\n"
        "  ipv6: false\n"
        "  enhanced-mode: normal\n"
        "  nameserver: [\"127.0.0.1:%d\"]\n"
        "proxies:\n"
        "  - {name: hijack, type: dns}\n"
        "tunnels: [\"tcp/udp,127.0.0.1:%d,127.0.0.2:53\"]\n"
        "rules: [\"DST-PORT,53,hijack\", \"MATCH,DIRECT\"]\n"
    ) % (upstream_port, forward_port)


def case_forwarded_dns_answered_by_the_core(core, work):
    dig = program("dig")
    peers = Peers(work)
    app = None
    try:
        forward_port, upstream_port = free_ports(2)
        start_dnsmasq(peers, "upstream", upstream_port, "/#/192.0.2.53")
        app = App(core, work)
        app.init()
        check(setup(app, profile(forward_port, upstream_port)) == "", "setupConfig")

        def ask(name, transport):
            run = subprocess.run([dig, "+short", "+time=2", "+tries=1", transport, "-p",
                                  str(forward_port), "@127.0.0.1", name, "A"],
                                 capture_output=True, timeout=WAIT)
            return run.stdout.decode().split()

        wait_for(lambda: ask("ready.example.test", "+notcp") == ["192.0.2.53"],
                 "the forwarded query answered", timeout=15)
        for transport in ("+notcp", "+tcp"):
            name = "via%s.example.test" % transport[1:]
            got = ask(name, transport)
            check(got == ["192.0.2.53"], "%s over %s answered %r" % (name, transport, got))
            check("query[A] %s " % name in peers.log("upstream"),
                  "%s was asked of the core's nameserver" % name)
    finally:
        if app:
            app.close()
        peers.stop_all()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
