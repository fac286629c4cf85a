#!/usr/bin/env python3
"""Hostile input through the action channel: profiles, rule sets, provider documents and action
lines that are nested deeply, built from aliases to long scalars, or very wide. Each is applied
to a running core through "setupConfig" (rule sets and providers are served by a python3 HTTP
server on 127.0.0.1); each must get a clear error or apply correctly, and afterwards the core
still answers and the running profile still carries curl through its mixed port.

  hostile_test.py CORE [CASE...]
"""

import json
import os
import random
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, Skip, check, free_ports, run_cases, WAIT  # noqa: E402

NESTED = "rule nested too deeply (more than 100 levels)"
ALIASES = "yaml: too many alias expansions"
ANY = object()


def program(name):
    path = shutil.which(name)
    if not path:
        raise Skip("%s is not installed" % name)
    return path


def write(path, text):
    with open(path, "wb") as f:
        f.write(text if isinstance(text, bytes) else text.encode())


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    delay = 0.005
    while not condition():
        if time.monotonic() > deadline:
            raise Failure("%s did not happen within %.0f s" % (what, timeout))
        time.sleep(delay)
        delay = min(delay * 2, 0.2)


def nested(kind, levels, inner="DOMAIN,a.test"):
    """`levels` logic rules of one kind, each holding the next, around one rule line."""
    if kind == "SUB-RULE":
        return "SUB-RULE,(" * levels + inner + ")" * levels
    return (kind + ",((") * levels + inner + "))" * levels


def sub_rule_chain(lists):
    lines = ["sub-rules:"]
    for i in range(lists):
        lines.append("  l%d: [\"SUB-RULE,(NETWORK,tcp),l%d\", \"MATCH,DIRECT\"]" % (i, i + 1))
    lines.append("  l%d: [\"MATCH,DIRECT\"]" % lists)
    return "\n".join(lines) + "\n"


def alias_doc(scalar_bytes, aliases, key="x-big"):
    return "%s: &big %s\nx-many: [%s]\n" % (key, "y" * scalar_bytes,
                                              ", ".join(["*big"] * aliases))


def rss_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise Failure("no %s for %d" % (field, pid))


class Harness:
    """One core with a base profile applied, an HTTP origin serving `served/`, and curl."""

    def __init__(self, core, work):
        self.curl = program("curl")
        self.work = work
        self.served = os.path.join(work, "served")
        os.makedirs(self.served)
        write(os.path.join(self.served, "ok.txt"), "origin-ok")
        self.origin_port, self.mixed = free_ports(2)
        self.origin = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(self.origin_port),
             "--directory", self.served], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.app = None
        try:
            wait_for(lambda: self.fetch(direct=True) == "origin-ok", "the HTTP origin")
            self.app = App(core, work)
            self.app.init()
            check(self.apply(self.base()) == "", "the base profile applies")
            check(self.app.call("startListener") is True, "startListener")
            self.carries("the base profile")
        except BaseException:
            self.close()
            raise

    def base(self, extra=""):
        return "mixed-port: %d\nlog-level: warning\n%srules:\n  - MATCH,DIRECT\n" % (
            self.mixed, extra)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.origin_port, name)

    def apply(self, text, timeout=WAIT * 4):
        write(os.path.join(self.app.home, "config.yaml"), text)
        return self.app.call("setupConfig", json.dumps({}), timeout=timeout)

    def fetch(self, direct=False):
        args = [self.curl, "-sS", "--max-time", "10", "--noproxy", ""]
        if not direct:
            args += ["-x", "http://127.0.0.1:%d" % self.mixed]
        run = subprocess.run(args + [self.url("ok.txt")], capture_output=True, timeout=WAIT)
        return run.stdout.decode(errors="replace")

    def carries(self, what):
        check(self.app.core.proc.poll() is None, "the core is alive after " + what)
        check(self.app.call("getIsInit") is True, "getIsInit after " + what)
        got = self.fetch()
        check(got == "origin-ok", "curl through the mixed port after %s: %r" % (what, got))

    def expect(self, what, text, error=None, timeout=WAIT * 4):
        """Applies `text`: with `error`, the answer must contain it; with None it must apply;
        with ANY either will do."""
        answer = self.apply(text, timeout)
        if error is ANY:
            pass
        elif error is None:
            check(answer == "", "%s applies: %r" % (what, answer[:300]))
        else:
            check(error in answer, "%s is refused with %r: %r" % (what, error, answer[:300]))
        self.carries(what)
        return answer

    def close(self):
        if self.app:
            self.app.close()
        if self.origin.poll() is None:
            self.origin.kill()
            self.origin.wait(timeout=WAIT)


def case_deep_rules(core, work):
    h = Harness(core, work)
    try:
        for levels in (3000, 10000):
            for kind in ("AND", "OR", "NOT"):
                h.expect("%s nested %d deep" % (kind, levels),
                         h.base("x-pad: 1\n").replace(
                             "  - MATCH,DIRECT", "  - %s,DIRECT\n  - MATCH,DIRECT" %
                             nested(kind, levels)), NESTED)
            h.expect("a SUB-RULE chain of %d lists" % levels,
                     sub_rule_chain(levels) + h.base().replace(
                         "  - MATCH,DIRECT", "  - SUB-RULE,(NETWORK,tcp),l0\n  - MATCH,DIRECT"),
                     NESTED)
            h.expect("SUB-RULE nested %d deep" % levels,
                     "sub-rules:\n  l: [\"MATCH,DIRECT\"]\n" + h.base().replace(
                         "  - MATCH,DIRECT", "  - %s,l\n  - MATCH,DIRECT" %
                         nested("SUB-RULE", levels)),
                     "on logic rule")
            # A downloaded classical rule set: its deep line is refused, the rest applies.
            write(os.path.join(h.served, "deep.list"),
                  nested("NOT", levels) + "\nDOMAIN,ok.test\n")
            h.expect("a rule set with a rule nested %d deep" % levels, h.base(
                "rule-providers:\n  deep:\n    type: http\n    behavior: classical\n"
                "    format: text\n    url: %s\n    path: ./deep-%d.list\n    interval: 0\n" %
                (h.url("deep.list"), levels)).replace(
                    "  - MATCH,DIRECT", "  - RULE-SET,deep,REJECT\n  - MATCH,DIRECT"))
    finally:
        h.close()


# An alias bomb expanded would take gigabytes; the documents here peak near 55 MiB under ASan on
# an idle machine and higher on a busy one (threads keep their own arenas), so the bound is set
# well above that and far below an expansion.
ALIAS_RSS_LIMIT_KIB = 160 << 10


def case_alias_files(core, work):
    h = Harness(core, work)
    try:
        pid = h.app.core.pid
        for size, aliases in ((256 << 10, 1000), (1 << 20, 2000)):
            before = rss_kib(pid, "VmRSS")
            # The peak is measured from here on.
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            h.expect("%d KiB aliased %d times" % (size >> 10, aliases),
                     h.base(alias_doc(size, aliases)), ALIASES)
            grown = rss_kib(pid, "VmHWM") - before
            check(grown < ALIAS_RSS_LIMIT_KIB, "RSS grew by %d KiB" % grown)
            # The same document as a downloaded proxy provider.
            write(os.path.join(h.served, "alias-%d.yaml" % size),
                  alias_doc(size, aliases) + "proxies: []\n")
            h.expect("a provider of %d KiB aliased %d times" % (size >> 10, aliases), h.base(
                "proxy-providers:\n  p:\n    type: http\n    url: %s\n    path: ./p-%d.yaml\n"
                "    interval: 0\n" % (h.url("alias-%d.yaml" % size), size)), ANY)
            grown = rss_kib(pid, "VmHWM") - before
            check(grown < ALIAS_RSS_LIMIT_KIB, "RSS grew by %d KiB with the provider" % grown)
    finally:
        h.close()


def case_wide_documents(core, work):
    h = Harness(core, work)
    try:
        keys = "".join("x-k%d: %d\n" % (i, i) for i in range(200000))
        started = time.monotonic()
        h.expect("200,000 top-level keys", h.base(keys))
        # A sanity bound only: the time goals are measured by the benchmark.
        check(time.monotonic() - started < 60, "200,000 keys took %.1f s" %
              (time.monotonic() - started))
        hosts = "hosts:\n" + "".join("  h%d.test: 127.0.0.%d\n" % (i, i % 250 + 1)
                                     for i in range(50000))
        h.expect("50,000 hosts", h.base(hosts))
        provider = "".join("k%d: %d\n" % (i, i) for i in range(200000)) + "proxies: []\n"
        write(os.path.join(h.served, "wide.yaml"), provider)
        h.expect("a provider document of 200,000 keys", h.base(
            "proxy-providers:\n  wide:\n    type: http\n    url: %s\n    path: ./wide.yaml\n"
            "    interval: 0\n" % h.url("wide.yaml")))
        # One action line with 200,000 keys in its data, and one whose argument text has them.
        data = {"k%d" % i: i for i in range(200000)}
        id = "wide-line"
        h.app.send_raw(json.dumps({"id": id, "method": "getIsInit", "data": data}).encode() +
                       b"\n")
        _, obj = h.app.answer(id, timeout=WAIT * 2)
        check(obj["data"] is True, "the wide getIsInit line is answered")
        data["mode"] = "rule"
        check(h.app.call("updateConfig", json.dumps(data), timeout=WAIT * 2) == "",
              "updateConfig with 200,000 keys")
        h.carries("the wide action lines")
    finally:
        h.close()


def case_polls_answered_during_a_long_parse(core, work):
    h = Harness(core, work)
    try:
        rules = "".join("  - DOMAIN,host-%07d.example.test,DIRECT\n" % i for i in range(260000))
        text = h.base().replace("rules:\n", "rules:\n" + rules)
        check(len(text) > 10 << 20, "a profile of 10 MB")
        write(os.path.join(h.app.home, "config.yaml"), text)
        setup = h.app.send("setupConfig", json.dumps({}))
        slowest = 0.0
        polls = 0
        while True:
            sent = time.monotonic()
            id = h.app.send("getIsInit")
            _, obj = h.app.answer(id)
            slowest = max(slowest, time.monotonic() - sent)
            polls += 1
            if any(o.get("id") == setup for _, o in h.app.pending):
                break
        _, obj = h.app.answer(setup)
        check(obj["data"] == "", "the long profile applies: %r" % obj["data"])
        check(polls > 1, "polls were answered while the profile was parsed (%d)" % polls)
        check(slowest < 0.2, "the slowest getIsInit took %.0f ms" % (slowest * 1000))
        h.carries("the long profile")
    finally:
        h.close()


def case_long_line_does_not_hold_polls(core, work):
    h = Harness(core, work)
    try:
        data = {"k%d" % i: "v%d" % i for i in range(400000)}
        long_id = "long-line"
        h.app.send_raw(json.dumps({"id": long_id, "method": "getIsInit", "data": data}).encode() +
                       b"\n")
        sent = time.monotonic()
        _, obj = h.app.answer(h.app.send("getIsInit"))
        waited = time.monotonic() - sent
        check(obj["data"] is True, "the poll behind the long line")
        _, obj = h.app.answer(long_id, timeout=WAIT * 2)
        check(obj["data"] is True, "the long line is answered too")
        check(waited < 0.2, "the poll behind a long line waited %.0f ms" % (waited * 1000))
        h.carries("the long line")
        # A long line that is no action ends the channel, as a short one does.
        h.app.send_raw(b'{"id":"x","method":' + b"[" * (300 << 10) + b"\n")
        deadline = time.monotonic() + WAIT * 2
        while h.app.read_line(timeout=max(0.01, deadline - time.monotonic())) is not None:
            pass
        h.app.core.wait()
    finally:
        h.close()


PROFILE_SEED = """x-base: &base {type: socks5, server: 127.0.0.1, port: 1, udp: true}
proxies:
  - {<<: *base, name: s}
  - {name: h, type: http, server: 127.0.0.1, port: 2, headers: {X: y}}
  - {name: t, type: trojan, server: 127.0.0.1, port: 3, password: p, sni: a.test}
proxy-groups:
  - {name: G, type: select, proxies: [s, h, t, DIRECT]}
sub-rules:
  S: ["DOMAIN,a.test,G", "MATCH,DIRECT"]
hosts: {a.test: 127.0.0.1, b.test: [127.0.0.2]}
rules:
  - AND,((DOMAIN-SUFFIX,x.test),(NOT,((NETWORK,UDP)))),G
  - SUB-RULE,(DOMAIN-SUFFIX,y.test),S
"""

ACTION_SEEDS = [
    ("updateConfig", '{"mode":"rule","log-level":"warning","ipv6":false,"unified-delay":true}'),
    ("changeProxy", '{"group-name":"G","proxy-name":"DIRECT"}'),
    ("validateConfig", "config.yaml"),
    ("getConfig", "config.yaml"),
    ("getProxies", None),
    ("getIsInit", None),
    ("getExternalProvider", "p"),
    ("closeConnection", "1234"),
]


def damaged(rng, text):
    """`text` damaged as a hostile server might: bytes, cuts, wrong kinds, huge numbers and
    strings, deep nesting, anchors and aliases."""
    inserts = ["[" * 3000 + "]" * 3000, "NOT,((" * 500 + "DOMAIN,a" + "))" * 500,
               "99999999999999999999999", "-1e999", "x" * rng.randint(1, 100000), " &a ",
               " *a ", "{}", "[]", "<<: *base\n", "\n  - ", '"', "'", ":", ",", "\\u0000"]
    for _ in range(rng.randint(1, 4)):
        at = rng.randint(0, len(text))
        kind = rng.randrange(4)
        if kind == 0:
            text = text[:at] + chr(rng.randint(1, 0x7ff)) + text[at + 1:]
        elif kind == 1:
            text = text[:at] + text[at + rng.randint(1, 64):]
        elif kind == 2:
            text = text[:at] + rng.choice(inserts) + text[at:]
        else:
            text = text[:at] + text[rng.randint(0, len(text)):][:200] + text[at:]
    return text


def case_fuzz_through_the_channel(core, work):
    h = Harness(core, work)
    rng = random.Random(5404)
    try:
        seed = h.base(PROFILE_SEED)
        check(h.apply(seed) == "", "the profile seed applies")
        applied = 0
        for i in range(300):
            text = damaged(rng, seed)
            if rng.randrange(6) == 0:
                # Invalid UTF-8 in the file.
                raw = text.encode()
                at = rng.randint(0, len(raw))
                text = raw[:at] + rng.choice([b"\xff\xfe", b"\xc3\x28", b"\xed\xa0\x80"]) + raw[at:]
            answer = h.apply(text, timeout=WAIT)
            check(isinstance(answer, str), "profile %d is answered with a text: %r" % (i, answer))
            applied += answer == ""
        # The damage reaches the checks: some profiles apply, others are refused.
        check(0 < applied < 300, "%d of 300 damaged profiles applied" % applied)
        for i in range(1000):
            method, data = rng.choice(ACTION_SEEDS)
            if data is not None:
                data = damaged(rng, data)
            if rng.randrange(6) == 0:
                # A kind the method does not take.
                data = rng.choice([7, True, [1, {"a": None}], {"mode": 5}, -1e300, None])
            id = h.app.send(method, data)
            h.app.answer(id, timeout=WAIT)
        check(h.apply(h.base()) == "", "the base profile applies again")
        h.carries("the fuzzed profiles and actions")
    finally:
        h.close()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
