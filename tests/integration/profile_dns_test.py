#!/usr/bin/env python3
"""A profile's DNS through the built tessikCore: two dnsmasq servers on loopback, the first the
profile's nameserver and the second the nameserver its policy names for one domain and its
subdomains. dig asks the core's DNS listener; the answer shows which server answered, and each
server's query log shows which names it was asked.

  profile_dns_test.py CORE [CASE...]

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


def profile(dns_port, main_port, policy_port):
    return (
        "log-level: info\n"
        "dns:\n"
        "  enable: true\n"
        "  ipv6: false\n"
        "  enhanced-mode: normal\n"
        "  listen: \"127.0.0.1:%d\"\n"
        "  nameserver: [\"127.0.0.1:%d\"]\n"
        "  nameserver-policy:\n"
        "    \"+.policy.test\": \"127.0.0.1:%d\"\n"
        "rules: [\"MATCH,DIRECT\"]\n"
    ) % (dns_port, main_port, policy_port)


def case_policy_domain_asks_only_its_server(core, work):
    peers = Peers(work)
    app = None
    try:
        dns_port, main_port, policy_port = free_ports(3)
        start_dnsmasq(peers, "main", main_port, "/#/192.0.2.10")
        start_dnsmasq(peers, "policy", policy_port, "/#/192.0.2.20")
        app = App(core, work)
        app.init()
        check(setup(app, profile(dns_port, main_port, policy_port)) == "", "setupConfig")

        def ask(name):
            run = subprocess.run([program("dig"), "+short", "+time=2", "+tries=1", "-p",
                                  str(dns_port), "@127.0.0.1", name, "A"],
                                 capture_output=True, timeout=WAIT)
            return run.stdout.decode().split()

        wait_for(lambda: ask("ready.example.test") == ["192.0.2.10"],
                 "the core's DNS listener answering", timeout=15)
        # name, the answer of the server that must be asked
        cases = [("policy.test", "192.0.2.20"), ("www.policy.test", "192.0.2.20"),
                 ("a.b.policy.test", "192.0.2.20"), ("notpolicy.test", "192.0.2.10"),
                 ("policy.test.example", "192.0.2.10"), ("other.example", "192.0.2.10")]
        for name, answer in cases:
            got = ask(name)
            check(got == [answer], "%s answered %r, want %s" % (name, got, answer))
        main, policy = peers.log("main"), peers.log("policy")
        for name, answer in cases:
            asked, spared = (policy, main) if answer == "192.0.2.20" else (main, policy)
            check("query[A] %s " % name in asked, "%s was asked of its server" % name)
            check("query[A] %s " % name not in spared, "%s was not asked of the other" % name)
    finally:
        if app:
            app.close()
        peers.stop_all()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
