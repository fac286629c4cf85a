#!/usr/bin/env python3
"""TUN mode of the built tessikCore in network namespaces the test makes: A, where the core
runs with curl and dig, and B behind a veth (192.0.2.2, 2001:db8::2) with nginx, dnsmasq and
ss-server. The profile sends everything (MATCH) to the Shadowsocks node on B, so a request that
reached nginx through the TUN arrives from ss-server (192.0.2.2), one that left directly from
A (192.0.2.1).

  tun_test.py CORE [CASE...]

Root only (skipped otherwise). Nothing outside the namespaces changes: the core and every peer
run inside them, are tracked by PID and killed by it, and the namespaces are deleted on every
way out (a signal included); every wait is bounded and waits for its event.
"""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, Skip, check, run_cases, WAIT  # noqa: E402

TAG = "tsk%d" % (os.getpid() % 100000)
NS_A, NS_B = TAG + "a", TAG + "b"
VETH_A, VETH_B = TAG + "va", TAG + "vb"
FILE_SIZE = 1 << 20
SS_PORT = 8388


def program(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        raise Skip("%s is not installed" % name)
    return path


def run(argv, timeout=WAIT, check_ok=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check_ok and r.returncode != 0:
        raise Failure("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()[-400:]))
    return r


def in_a(argv, timeout=WAIT, check_ok=True):
    return run(["ip", "netns", "exec", NS_A, *argv], timeout, check_ok)


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    delay = 0.01
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("%s did not happen within %.0f s" % (what, timeout))
        time.sleep(delay)
        delay = min(delay * 2, 0.2)


class Network:
    """The namespaces, the link between them and B's peers; torn down by `close`."""

    def __init__(self, work):
        self.work = work
        self.procs = []
        run(["ip", "netns", "add", NS_A])
        run(["ip", "netns", "add", NS_B])
        run(["ip", "link", "add", VETH_A, "netns", NS_A, "type", "veth", "peer", "name", VETH_B,
             "netns", NS_B])
        for ns, dev, v4, v6 in ((NS_A, VETH_A, "192.0.2.1/24", "2001:db8::1/64"),
                                (NS_B, VETH_B, "192.0.2.2/24", "2001:db8::2/64")):
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "addr", "add", v4, "dev", dev])
            run(["ip", "-n", ns, "addr", "add", v6, "dev", dev, "nodad"])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        run(["ip", "-n", NS_A, "route", "add", "default", "via", "192.0.2.2"])
        run(["ip", "-n", NS_A, "-6", "route", "add", "default", "via", "2001:db8::2"])
        self.root = os.path.join(work, "www")
        os.makedirs(self.root)
        with open(os.path.join(self.root, "file.bin"), "wb") as f:
            f.write(random.Random(64).randbytes(FILE_SIZE))
        with open(os.path.join(self.root, "file.bin"), "rb") as f:
            self.digest = hashlib.sha256(f.read()).hexdigest()
        self.access_log = os.path.join(work, "access.log")
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                    "error_log %s/nginx-error.log;\nevents { worker_connections 256; }\n"
                    "http {\n  access_log %s;\n  client_body_temp_path %s;\n"
                    "  proxy_temp_path %s;\n  fastcgi_temp_path %s;\n  uwsgi_temp_path %s;\n"
                    "  scgi_temp_path %s;\n  server {\n    listen 192.0.2.2:80;\n"
                    "    listen [2001:db8::2]:80;\n    root %s;\n  }\n}\n"
                    % ((work,) * 2 + (self.access_log,) + (work,) * 5 + (self.root,)))
        self.start("nginx", [program("nginx"), "-p", work, "-c", conf], ("192.0.2.2", 80))
        self.start("ss-server", [program("ss-server"), "-s", "192.0.2.2", "-s", "2001:db8::2",
                                 "-p", str(SS_PORT), "-k", "tun-secret", "-m",
                                 "chacha20-ietf-poly1305", "-u"], ("192.0.2.2", SS_PORT))
        # Answers every name with an address the core's hosts never give, on 53 and 5353.
        for port in (53, 5353):
            self.start("dnsmasq-%d" % port,
                       [program("dnsmasq"), "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                        "--keep-in-foreground", "--bind-interfaces",
                        "--listen-address=192.0.2.2", "--port=%d" % port, "--pid-file=",
                        "--address=/#/192.0.2.99", "--user=root"], ("192.0.2.2", port))

    def start(self, name, argv, address):
        log = open(os.path.join(self.work, name + ".log"), "wb")
        proc = subprocess.Popen(["ip", "netns", "exec", NS_B, *argv], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(proc)

        def up():
            check(proc.poll() is None, "%s exited at start" % name)
            return run(["ip", "netns", "exec", NS_B, "ss", "-ltn", "src", "%s:%d" % address],
                       check_ok=False).stdout.count("\n") > 1
        wait_for(up, name + " listening")

    def clients(self):
        """The client addresses nginx has seen, in order."""
        try:
            with open(self.access_log) as f:
                return [line.split()[0] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def close(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=WAIT)
        for ns in (NS_A, NS_B):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=WAIT)


PROFILE = """mixed-port: %(mixed)d
external-controller: 127.0.0.1:19090
mode: rule
log-level: debug
ipv6: true
dns:
  enable: %(dns)s
  listen: 127.0.0.1:1053
  ipv6: true
  enhanced-mode: %(dnsmode)s
  fake-ip-range: 198.18.0.1/16
  nameserver: [192.0.2.2]
hosts:
  only.core.test: 203.0.113.7
%(extra)s
tun:
  enable: %(tunon)s
  stack: %(stack)s
  auto-route: true
  auto-detect-interface: true
%(tun)s
proxies:
  - {name: ss, type: ss, server: 192.0.2.2, port: %(ss)d, cipher: chacha20-ietf-poly1305,
     password: tun-secret, udp: true}
rules:
  - %(rule)s
"""


class Core:
    """tessikCore in A (optionally with /dev/net/tun hidden), driven through a Unix socket."""

    def __init__(self, net, core, work, stack="system", tun="", dns=True, hide_tun=False,
                 dnsmode="fake-ip", extra="", tunon=True, rule="MATCH,ss", mixed=0,
                 resolved=None):
        self.net = net
        wrapper = os.path.join(work, "core-in-a.sh")
        inner = 'exec ip netns exec %s %s "$@"' % (NS_A, core)
        if hide_tun:
            inner = ("exec unshare -m sh -c 'mount --bind /dev/null /dev/net/tun && exec ip "
                     "netns exec %s %s \"$@\"' sh \"$@\"" % (NS_A, core))
        if resolved:
            # A systemd-resolved stand-in seen only by the core: its socket's path on a tmpfs of
            # the core's own mount namespace, and a busctl that notes its arguments.
            inner = ("exec unshare -m sh -c 'mount -t tmpfs tmpfs /run/systemd && mkdir "
                     "/run/systemd/resolve && : > /run/systemd/resolve/io.systemd.Resolve && "
                     "PATH=%s:$PATH exec ip netns exec %s %s \"$@\"' sh \"$@\""
                     % (resolved, NS_A, core))
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n%s\n" % inner)
        os.chmod(wrapper, 0o755)
        self.app = App(wrapper, work, unix_path=os.path.join(work, "app-%d.sock"
                                                             % time.monotonic_ns()))
        self.app.init()
        text = PROFILE % {"stack": stack, "tun": tun, "ss": SS_PORT, "dnsmode": dnsmode,
                          "extra": extra, "tunon": "true" if tunon else "false", "rule": rule,
                          "mixed": mixed,
                          "dns": "true" if dns else "false"}
        with open(os.path.join(self.app.home, "config.yaml"), "w") as f:
            f.write(text)
        check(self.app.call("setupConfig", json.dumps({})) == "", "setupConfig")

    def start(self):
        return self.app.call("startListener")

    def log(self):
        return self.app.core.stdout() + self.app.core.stderr()

    def close(self):
        self.app.close()


def rules():
    return in_a(["ip", "rule"]).stdout + in_a(["ip", "-6", "rule"]).stdout


def device_index():
    r = in_a(["cat", "/sys/class/net/tessik/ifindex"], check_ok=False)
    return int(r.stdout) if r.returncode == 0 else 0


def fetch(net, url):
    """The digest of the file fetched with curl in A."""
    out = subprocess.run(["ip", "netns", "exec", NS_A, "curl", "-sS", "-m", "20", "-o", "-", url],
                         capture_output=True, timeout=WAIT)
    check(out.returncode == 0, "curl %s: %s" % (url, out.stderr.decode(errors="replace")))
    return hashlib.sha256(out.stdout).hexdigest()


def curl_from(net, url):
    """The address nginx saw the request for `url` come from."""
    before = len(net.clients())
    out = run(["ip", "netns", "exec", NS_A, "curl", "-sS", "-m", "20", "-o", "/dev/null", url],
              check_ok=False)
    check(out.returncode == 0, "curl %s: %s" % (url, out.stderr.strip()))
    return wait_for(lambda: net.clients()[before:] and net.clients()[-1], "the access log line")


def dig(*args):
    r = in_a(["dig", "+short", "+time=2", "+tries=1", *args], check_ok=False)
    return r.stdout.strip()


def case_stacks(net, core, work):
    # With "gso" the device's packets carry a virtio header and TCP passes as large segments
    # whose checksums the kernel completes.
    for stack, gso in (("system", False), ("gVisor", False), ("Mixed", False), ("system", True),
                       ("gVisor", True)):
        c = Core(net, core, work, stack=stack, tun="  gso: true" if gso else "")
        try:
            check(c.start() is True, "startListener with the %s stack" % stack)
            link = in_a(["ip", "-d", "link", "show", "tessik"]).stdout
            check(("vnet_hdr on" in link) == gso, "the device with gso %s: %s" % (gso, link))
            # A queue for each worker, up to eight, every one read by a thread of its own.
            queues = min(len(os.sched_getaffinity(0)), 8)
            check(("numqueues %d" % queues in link) if queues > 1 else "multi_queue" not in link,
                  "%d queues on the device: %s" % (queues, link))
            text = rules()
            check("9001:\tfrom all lookup 2022" in text, "the TUN's rules: " + text)
            route = in_a(["ip", "route", "show", "table", "2022"]).stdout
            check("default dev tessik" in route, "table 2022: " + route)
            # The applications' connections through the device end on this host.
            check("congctl reno" in route, "table 2022's congestion control: " + route)
            # The kernel's TCP is reached through a listener on the device's address; the
            # user-space stack ends TCP itself and has none.
            listening = "198.18.0.1:" in in_a(["ss", "-Htln"]).stdout
            check(listening == (stack != "gVisor"), "a local listener with %s: %s"
                  % (stack, listening))
            for url in ("http://192.0.2.2/file.bin", "http://[2001:db8::2]/file.bin"):
                check(curl_from(net, url) in ("192.0.2.2", "2001:db8::2"),
                      "%s through the TUN and ss-server (%s)" % (url, stack))
                check(fetch(net, url) == net.digest, "%s byte-exact (%s)" % (url, stack))
            # A connection in flight is listed as the TUN's: at this rate it lasts 20 s, so a
            # loaded machine lists it long before it ends (it is stopped once listed).
            # What curl got is written out, for a run where it ends early.
            slow = subprocess.Popen(["ip", "netns", "exec", NS_A, "curl", "-s", "-o", "/dev/null",
                                     "-w", "%{http_code} %{size_download} bytes in %{time_total} s"
                                     " from %{remote_ip}", "--limit-rate", "50k",
                                     "http://192.0.2.2/file.bin"], stdout=subprocess.PIPE,
                                    text=True)
            try:
                def listed():
                    data = c.app.call("getConnections")
                    data = json.loads(data) if isinstance(data, str) else data
                    return [x["metadata"] for x in data.get("connections") or []
                            if x["metadata"].get("destinationIP") == "192.0.2.2"]
                seen = []

                def listed_or_ended():
                    got = listed()
                    if not got:
                        data = c.app.call("getConnections")
                        data = json.loads(data) if isinstance(data, str) else data
                        seen[:] = [x["metadata"] for x in data.get("connections") or []]
                    return got or slow.poll() is not None

                wait_for(listed_or_ended, "the connection listed (%s, gso %s)" % (stack, gso))
                if slow.poll() is not None and not listed():
                    raise Failure("curl ended with %s (%s) before its connection was listed"
                                  " (%s, gso %s); listed: %r" % (slow.poll(), slow.stdout.read(),
                                                                 stack, gso, seen))
                meta = listed()[0]
                check(meta.get("type") == "Tun" and "DEFAULT-TUN" in json.dumps(meta),
                      "the TUN's connection: %r" % (meta,))
                if stack != "gVisor":
                    # The core's end of the rewritten connection sends with reno: the
                    # system's default (bbr here) held it back behind the device's readers.
                    info = in_a(["ss", "-Htin", "dst", "198.18.0.2"]).stdout
                    check(re.search(r"\breno\b", info) is not None,
                          "reno on the core's end (%s): %s" % (stack, info))
            finally:
                slow.kill()
                slow.wait(timeout=WAIT)
        finally:
            c.close()


def case_dns(net, core, work):
    c = Core(net, core, work)
    try:
        check(c.start() is True, "startListener")
        check(dig("@198.18.0.2", "only.core.test") == "203.0.113.7", "the TUN's DNS address")
        check(dig("@192.0.2.2", "only.core.test") == "203.0.113.7", "0.0.0.0:53 hijacks B's")
        check(dig("+tcp", "@198.18.0.2", "only.core.test") == "203.0.113.7", "DNS over TCP")
        check(dig("@fdfe:dcba:9876::2", "only.core.test") == "203.0.113.7", "the IPv6 address")
        # Port 5353 is not hijacked: B's dnsmasq answers it, through the TUN and ss-server.
        check(dig("-p", "5353", "@192.0.2.2", "only.core.test") == "192.0.2.99",
              "port 5353 not hijacked")
        # A datagram that is no DNS message gets nothing.
        probe = ("import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                 "s.settimeout(1.5)\ns.sendto(b'\\x00\\x01junk',('198.18.0.2',53))\n"
                 "try:\n  s.recv(2048); print('answered')\nexcept socket.timeout:\n"
                 "  print('silent')\n")
        out = in_a([sys.executable, "-c", probe]).stdout.strip()
        check(out == "silent", "a malformed datagram got " + out)
        # A DNS stream without queries is closed after its idle time.
        idle = ("import socket,time\ns=socket.create_connection(('198.18.0.2',53),5)\n"
                "s.settimeout(15)\nt=time.monotonic()\nprint(s.recv(1)==b'' and "
                "9<time.monotonic()-t<14)\n")
        check(in_a([sys.executable, "-c", idle], timeout=30).stdout.strip() == "True",
              "an idle DNS stream closed after 10 s")
    finally:
        c.close()
    c = Core(net, core, work, dns=False)
    try:
        check(c.start() is True, "startListener without DNS")
        r = in_a(["dig", "+time=2", "+tries=1", "@198.18.0.2", "only.core.test"], check_ok=False)
        check("SERVFAIL" in r.stdout, "SERVFAIL without DNS: " + r.stdout[-300:])
    finally:
        c.close()


def case_routing(net, core, work):
    c = Core(net, core, work, tun="  route-exclude-address: [192.0.2.0/24]")
    try:
        check(c.start() is True, "startListener")
        check(curl_from(net, "http://192.0.2.2/file.bin") == "192.0.2.1",
              "an excluded destination is reached directly")
        check(curl_from(net, "http://[2001:db8::2]/file.bin") == "2001:db8::2",
              "IPv6 still through the TUN")
        text = rules()
        check("9000:\tfrom all to 192.0.2.0/24 lookup main" in text, "exclusion rule: " + text)
    finally:
        c.close()


def case_lifecycle(net, core, work):
    c = Core(net, core, work)
    try:
        check(c.start() is True, "startListener")
        first = device_index()
        check(first > 0, "the device is up")
        # The same settings again: the running device stays.
        same = {"tun": {"enable": True, "stack": "system"}}
        check(c.app.call("updateConfig", json.dumps(same)) == "", "updateConfig, same TUN")
        check(device_index() == first, "same options keep the device")
        changed = {"tun": {"enable": True, "stack": "system", "dns-hijack": ["0.0.0.0:53",
                                                                              "any:5353"]}}
        check(c.app.call("updateConfig", json.dumps(changed)) == "", "updateConfig, changed")
        check(device_index() not in (0, first), "changed options make a new device")
        check(c.app.call("stopListener") is True, "stopListener")
        check(device_index() == 0 and "lookup 2022" not in rules(),
              "the device and its rules are gone after the stop: " + rules())
        check(c.start() is True, "startListener again")
        check(curl_from(net, "http://192.0.2.2/file.bin") == "192.0.2.2", "through the TUN")
        # Killed without a word: the device goes with the process, the rules point into an
        # empty table, so traffic leaves directly; the next start removes them first.
        os.kill(c.app.core.pid, signal.SIGKILL)
        c.app.core.wait()
        check(curl_from(net, "http://192.0.2.2/file.bin") == "192.0.2.1",
              "direct after the core was killed")
    finally:
        c.close()
    c = Core(net, core, work)
    try:
        check(c.start() is True, "startListener after a kill")
        text = rules()
        check(text.count("lookup 2022") == 2, "one rule per family: " + text)
        check(curl_from(net, "http://192.0.2.2/file.bin") == "192.0.2.2", "through the TUN")
    finally:
        c.close()


def bound_query():
    """A DNS query to B's dnsmasq from a socket bound to A's veth: "answered", "silent" or
    "refused" (dropped on its way out)."""
    probe = ("import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
             "s.setsockopt(socket.SOL_SOCKET,socket.SO_BINDTODEVICE,b'%s')\n"
             "s.settimeout(1.5)\n"
             "q=b'\\x12\\x34\\x01\\x00\\x00\\x01\\x00\\x00\\x00\\x00\\x00\\x00"
             "\\x01x\\x04test\\x00\\x00\\x01\\x00\\x01'\n"
             "try:\n  s.sendto(q,('192.0.2.2',53)); s.recv(2048); print('answered')\n"
             "except socket.timeout:\n  print('silent')\n"
             "except PermissionError:\n  print('refused')\n" % VETH_A)
    return in_a([sys.executable, "-c", probe]).stdout.strip()


def nft_tables():
    return in_a(["nft", "list", "tables"]).stdout


def case_strict(net, core, work):
    # Without strict-route a query bound to the veth leaves on it, TUN or not.
    c = Core(net, core, work)
    try:
        check(c.start() is True, "startListener")
        check(bound_query() == "answered", "a bound query without strict-route")
    finally:
        c.close()
    c = Core(net, core, work, dnsmode="redir-host", tun="  strict-route: true")
    try:
        check(c.start() is True, "startListener with strict-route")
        check("tessik_tessik" in nft_tables(), "the strict route's table: " + nft_tables())
        check(bound_query() in ("silent", "refused"), "a bound query with strict-route left")
        # The core's own queries still reach B's dnsmasq, which answers every name alike.
        check(dig("@198.18.0.2", "anything.example") == "192.0.2.99", "the core's own query")
        check(c.app.call("stopListener") is True, "stopListener")
        check("tessik_" not in nft_tables(), "the table after a stop: " + nft_tables())
        check(c.start() is True, "startListener again")
        check("tessik_tessik" in nft_tables(), "the table again")
        # Killed: the table goes with the process that owned it.
        os.kill(c.app.core.pid, signal.SIGKILL)
        c.app.core.wait()
        check("tessik_" not in nft_tables(), "the table after a kill: " + nft_tables())
        check(bound_query() == "answered", "a bound query after the kill")
    finally:
        c.close()


def case_resolved(net, core, work):
    standin = os.path.join(work, "bin")
    os.makedirs(standin)
    calls = os.path.join(work, "busctl.log")
    with open(os.path.join(standin, "busctl"), "w") as f:
        f.write('#!/bin/sh\necho "$*" >> %s\n' % calls)
    os.chmod(os.path.join(standin, "busctl"), 0o755)

    def noted():
        try:
            with open(calls) as f:
                return f.read()
        except FileNotFoundError:
            return ""
    c = Core(net, core, work, resolved=standin)
    try:
        check(c.start() is True, "startListener")
        index = device_index()
        prefix = ("call org.freedesktop.resolve1 /org/freedesktop/resolve1 "
                  "org.freedesktop.resolve1.Manager ")
        # 198.18.0.2 and fdfe:dcba:9876::2, the addresses after the TUN's own.
        want = [prefix + "SetLinkDNS ia(iay) %d 2 2 4 198 18 0 2 10 16 253 254 220 186 152 118 0 "
                "0 0 0 0 0 0 0 0 2" % index,
                prefix + "SetLinkDomains ia(sb) %d 1 . true" % index,
                prefix + "SetLinkDefaultRoute ib %d true" % index]
        check(noted().splitlines() == want, "the link's DNS given to resolved: %r" % noted())
        check(c.app.call("stopListener") is True, "stopListener")
        check(noted().splitlines()[-1] == prefix + "RevertLink i %d" % index,
              "the link given back: %r" % noted())
    finally:
        c.close()


def case_failures(net, core, work):
    prefix = "Start TUN listening error: "
    c = Core(net, core, work, hide_tun=True)
    try:
        answer = c.start()
        check(isinstance(answer, str) and answer.startswith(prefix + "configure tun interface: "),
              "startListener without /dev/net/tun answered %r" % (answer,))
        check(device_index() == 0 and "lookup 2022" not in rules(), "nothing left behind")
        reported = json.loads(in_a(["curl", "-sS", "-m", "5",
                                    "http://127.0.0.1:19090/configs"]).stdout)
        check(reported["tun"]["enable"] is False, "the report: %r" % (reported.get("tun"),))
    finally:
        c.close()
    in_a(["ip", "link", "add", "tessik", "type", "veth", "peer", "name", TAG + "x"])
    try:
        c = Core(net, core, work)
        try:
            answer = c.start()
            check(isinstance(answer, str) and answer.startswith(prefix), "a taken device name "
                  "answered %r" % (answer,))
            check("lookup 2022" not in rules(), "no rules for a device that did not start")
        finally:
            c.close()
    finally:
        in_a(["ip", "link", "del", "tessik"])
    c = Core(net, core, work, tun="  dns-hijack: [dns.example:53]")
    try:
        answer = c.start()
        check(isinstance(answer, str) and
              answer.startswith(prefix + "parse dns-hijack url error: "),
              "a bad dns-hijack answered %r" % (answer,))
        # Switched off by the app, the TUN answers success again.
        check(c.app.call("updateConfig", json.dumps({"tun": {"enable": False}})) == "",
              "updateConfig switching the TUN off")
    finally:
        c.close()


# An echo request from A, optionally bound to an interface (around the TUN): "reply" when the
# answer came, else "none".
PING = r"""
import socket, struct, sys, time
dst, dev = sys.argv[1], sys.argv[2]
v6 = ":" in dst
s = (socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6) if v6 else
     socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
if dev:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
ident, payload = 0x4c31, b"tessik-ping-payload"
def csum(b):
    b += b"\0" * (len(b) % 2)
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return ~t & 0xffff
kind = 128 if v6 else 8
body = struct.pack("!BBHHH", kind, 0, 0, ident, 7) + payload
if not v6:
    body = struct.pack("!BBHHH", kind, 0, csum(body), ident, 7) + payload
s.sendto(body, (dst, 0))
s.settimeout(0.2)
end = time.monotonic() + 3
while time.monotonic() < end:
    try:
        data = s.recv(4096)
    except socket.timeout:
        continue
    if not v6:
        data = data[(data[0] & 15) * 4:]
    if (data[0] == (129 if v6 else 0) and struct.unpack("!H", data[4:6])[0] == ident
            and data[8:] == payload):
        print("reply")
        sys.exit(0)
print("none")
"""


def ping(dst, dev=""):
    return in_a([sys.executable, "-c", PING, dst, dev]).stdout.strip()


class Capture:
    """tcpdump of echo requests on B's end of the link, by PID."""

    def __init__(self, work):
        self.path = os.path.join(work, "icmp-%d.txt" % time.monotonic_ns())
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen(["ip", "netns", "exec", NS_B, program("tcpdump"), "-lUni",
                                      VETH_B, "icmp[0] == 8 or icmp6[0] == 128"],
                                     stdout=self.out, stderr=subprocess.PIPE)
        # Ready once it says it listens.
        wait_for(lambda: b"listening on" in self.proc.stderr.readline(), "tcpdump listening")

    def requests_to(self, dst):
        with open(self.path, "rb") as f:
            return f.read().decode(errors="replace").count("> %s:" % dst)

    def barrier(self):
        """Sends an echo around the TUN and waits until tcpdump shows it: what the capture
        holds afterwards is everything that came before."""
        seen = self.requests_to("192.0.2.2")
        check(ping("192.0.2.2", VETH_A) == "reply", "a ping around the TUN")
        wait_for(lambda: self.requests_to("192.0.2.2") > seen, "the barrier ping captured")

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=WAIT)
        self.out.close()


def case_icmp(net, core, work):
    capture = Capture(work)
    try:
        c = Core(net, core, work)
        try:
            check(c.start() is True, "startListener")
            # The TUN's own addresses are echoed by the TUN, nothing leaves.
            check(ping("198.18.0.2") == "reply", "the fake echo of 198.18.0.2")
            check(ping("fdfe:dcba:9876::2") == "reply", "the fake echo of fdfe:dcba:9876::2")
            check("using fake ping echo" in c.log(), "the fake echo logged")
            # Other addresses are pinged directly, out of the veth.
            capture.barrier()
            before = capture.requests_to("192.0.2.2")
            check(ping("192.0.2.2") == "reply", "a forwarded ping answered")
            wait_for(lambda: capture.requests_to("192.0.2.2") > before, "the forwarded ping in B")
            check(ping("2001:db8::2") == "reply", "a forwarded IPv6 ping answered")
            wait_for(lambda: "--> 192.0.2.2 using DIRECT" in c.log(), "DIRECT logged")
        finally:
            c.close()
        c = Core(net, core, work, tun="  disable-icmp-forwarding: true")
        try:
            check(c.start() is True, "startListener")
            capture.barrier()
            before = capture.requests_to("192.0.2.2")
            check(ping("192.0.2.2") == "reply", "a ping answered by the TUN")
            capture.barrier()
            check(capture.requests_to("192.0.2.2") == before + 1,
                  "with forwarding off only the barrier reached B")
        finally:
            c.close()
    finally:
        capture.close()


def case_configured(net, core, work):
    # A configured "tun" listener beside no global one: its own device, its DNS hijack.
    extra = ("listeners:\n  - {name: t2, type: tun, device: tsk2, stack: system,\n"
             "     inet4-address: [10.77.0.1/30]}")
    c = Core(net, core, work, extra=extra, tunon=False)
    try:
        check(c.start() is True, "startListener")
        wait_for(lambda: "Tun[t2] proxy listening at: tsk2" in c.log(), "the listener's log")
        check(dig("@10.77.0.2", "only.core.test") == "203.0.113.7", "its DNS address")
        check(device_index() == 0, "no global device")
    finally:
        c.close()


SINK_PORT = 9000
# A peer in B that reads as many bytes as a connection's first eight announce and answers with
# their digest (a Shadowsocks server passes no half-close on).
SINK = """
import hashlib, socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.2", %d))
s.listen(8)
while True:
    c, _ = s.accept()
    f = c.makefile("rb")
    n = int.from_bytes(f.read(8), "big")
    h = hashlib.sha256()
    while n > 0:
        b = f.read1(min(n, 1 << 16))
        if not b:
            break
        h.update(b)
        n -= len(b)
    c.sendall(h.hexdigest().encode() + b"\\n")
    c.close()
""" % SINK_PORT


def tcp_counters():
    """The kernel's TCP counters in A (its curl and uploads are the TUN's peers)."""
    out = in_a(["nstat", "-asz"]).stdout
    return {f[0]: int(f[1]) for f in (line.split() for line in out.splitlines()[1:]) if len(f) > 1}


def case_lossy(net, core, work):
    """The user-space stack against the kernel's TCP over a TUN that loses every 25th data
    segment both ways: each side names what it holds in selective acknowledgements, so the
    other resends the holes alone, in a recovery rather than after a time-out."""
    net.start("sink", ["python3", "-c", SINK], ("192.0.2.2", SINK_PORT))
    c = Core(net, core, work, stack="gVisor", tun="  mtu: 1500")
    table = TAG + "loss"
    try:
        check(c.start() is True, "startListener")
        # Data segments only (the handshakes and acknowledgements pass). A segment sent here
        # and dropped by the firewall is not lost (the kernel learns of it and sends it
        # again), so on the way up a broken checksum has the stack drop it instead.
        rules_text = ("table inet %s {\n"
                      " chain pre { type filter hook prerouting priority -300;\n"
                      '  iifname "tessik" tcp sport 80 meta length > 500 numgen inc mod 25 == 3'
                      " counter drop; }\n"
                      " chain out { type filter hook output priority -300;\n"
                      '  oifname "tessik" tcp dport %d meta length > 500'
                      " numgen inc mod 25 == 3 counter tcp checksum set 4660; }\n}\n"
                      % (table, SINK_PORT))
        r = subprocess.run(["ip", "netns", "exec", NS_A, "nft", "-f", "-"], input=rules_text,
                           capture_output=True, text=True, timeout=WAIT)
        check(r.returncode == 0, "nft: " + r.stderr.strip())
        before = tcp_counters()
        check(fetch(net, "http://192.0.2.2/file.bin") == net.digest,
              "the download through the lossy TUN is byte-exact")
        after = tcp_counters()
        dups = sum(after.get(k, 0) - before.get(k, 0)
                   for k in ("TcpExtTCPDSACKOldSent", "TcpExtTCPDSACKOfoSent"))
        listing = in_a(["nft", "list", "table", "inet", table]).stdout
        dropped = [int(n) for n in re.findall(r"counter packets (\d+)", listing)]
        check(len(dropped) == 2 and dropped[0] > 0, "segments dropped on the way down: "
              + listing)
        # A time-out would resend what the kernel already held out of order (a few may come
        # from a time-out on a loaded machine).
        check(dups <= dropped[0] // 4, "the kernel received %d segments twice (%d dropped)"
              % (dups, dropped[0]))
        payload = random.Random(9).randbytes(4 << 20)
        up = subprocess.run(
            ["ip", "netns", "exec", NS_A, "python3", "-c",
             "import socket,sys\ns=socket.create_connection(('192.0.2.2',%d),timeout=30)\n"
             "d=sys.stdin.buffer.read()\ns.sendall(len(d).to_bytes(8,'big')+d)\n"
             "print(s.makefile('rb').readline().decode())" % SINK_PORT],
            input=payload, capture_output=True, timeout=WAIT)
        check(up.returncode == 0, "upload: " + up.stderr.decode(errors="replace")[-400:])
        check(up.stdout.decode().strip() == hashlib.sha256(payload).hexdigest(),
              "the upload through the lossy TUN is byte-exact: %r" % up.stdout[-200:])
        final = tcp_counters()
        check(final.get("TcpExtTCPSackRecovery", 0) > after.get("TcpExtTCPSackRecovery", 0),
              "the kernel recovered on the stack's selective acknowledgements: %r %s"
              % ({k: v - after.get(k, 0) for k, v in final.items() if v != after.get(k, 0)},
                 in_a(["nft", "list", "table", "inet", table]).stdout))
    finally:
        in_a(["nft", "delete", "table", "inet", table], check_ok=False)
        c.close()


CASES = {
    "configured": case_configured,
    "icmp": case_icmp,
    "stacks": case_stacks,
    "dns": case_dns,
    "routing": case_routing,
    "lifecycle": case_lifecycle,
    "failures": case_failures,
    "strict": case_strict,
    "resolved": case_resolved,
    "lossy": case_lossy,
}


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("skip: TUN tests need root")
        return 0
    try:
        for tool in ("ip", "curl", "dig", "nginx", "ss-server", "dnsmasq", "unshare", "tcpdump",
                     "nft"):
            program(tool)
    except Skip as e:
        print("skip:", e)
        return 0
    work = os.path.realpath(__import__("tempfile").mkdtemp(prefix="tsk-tun-"))
    os.chmod(work, 0o755)

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    net = None
    try:
        net = Network(work)
        # Every case on the one network, each in a directory of its own.
        cases = {name: (lambda core, case_work, f=f: f(net, core, case_work))
                 for name, f in CASES.items()}
        return run_cases(__doc__, cases, argv)
    finally:
        if net:
            net.close()
        else:
            for ns in (NS_A, NS_B):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
