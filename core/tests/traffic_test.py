#!/usr/bin/env python3
"""A profile to traffic: a fake app applies a profile to the built tessikCore, and curl fetches
files from nginx through the core's mixed port, a configured listener and a port forward. The
profile's rules send each loopback address of the origin to another node: a SOCKS5 node
(microsocks, with a password), an HTTP node (tinyproxy, with BasicAuth, through a sub-rule), a
Shadowsocks node (ss-server), a Trojan node (trojan), REJECT, and DIRECT for the rest.

  traffic_test.py CORE [CASE...]

Every peer listens on a free port of 127.0.0.1 (the origin also on 127.0.0.2-6, the same
loopback), is tracked by its PID and stopped by it; every wait is bounded and waits for the
event itself. A case whose peers are not installed is skipped.
"""

import hashlib
import json
import os
import pwd
import random
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, Skip, check, free_ports, run_cases, WAIT  # noqa: E402

SOCKS_PASSWORD = "p@ss:w/rd"
FILE_SIZE = 3 << 20


def program(name):
    path = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not path:
        raise Skip("%s is not installed" % name)
    return path


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    delay = 0.005
    while not condition():
        if time.monotonic() > deadline:
            raise Failure("%s did not happen within %.0f s" % (what, timeout))
        time.sleep(delay)
        delay = min(delay * 2, 0.2)


class Peers:
    """The peer servers of one case, each started in a session of its own."""

    def __init__(self, work):
        self.work = work
        self.procs = {}

    def start(self, name, argv, port, ready=None):
        """Starts a peer and waits until it listens on TCP `port`, or until `ready()` holds."""
        log = os.path.join(self.work, name + ".log")
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.procs[name] = proc

        def up():
            if proc.poll() is not None:
                raise Failure("%s exited at start: %s" % (name, self.log(name)[-500:]))
            return ready() if ready else listening(port)
        wait_for(up, name + " listening")
        return proc

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, name):
        proc = self.procs.pop(name)
        # The whole session's group: what a peer started itself (ss-server its plug-in server)
        # is in it and would outlive a kill of the peer alone.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=WAIT)

    def stop_all(self):
        for name in list(self.procs):
            self.stop(name)



def start_dnsmasq(peers, name, port, address):
    """dnsmasq on 127.0.0.1:port, answering the names of `address` (its --address value, e.g.
    "/#/192.0.2.10") itself and logging every query to its output. It speaks UDP and TCP on
    the port; readiness is its TCP listener."""
    argv = [program("dnsmasq"), "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            "--keep-in-foreground", "--bind-interfaces", "--listen-address=127.0.0.1",
            "--port=%d" % port, "--log-queries", "--log-facility=-", "--pid-file=",
            "--cache-size=0", "--address=%s" % address,
            # Started as root it would switch to an unprivileged user.
            "--user=%s" % pwd.getpwuid(os.getuid()).pw_name]
    peers.start(name, argv, port)

def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def start_origin(peers, work, port, addresses):
    root = os.path.join(work, "htdocs")
    os.makedirs(root, exist_ok=True)
    os.makedirs(os.path.join(work, "nginx-temp"), exist_ok=True)
    with open(os.path.join(root, "file.bin"), "wb") as f:
        f.write(random.Random(1705).randbytes(FILE_SIZE))
    write(os.path.join(root, "ok.txt"), "ok\n")
    temp = os.path.join(work, "nginx-temp")
    listen = "".join("    listen %s:%d;\n" % (a, port) for a in addresses)
    conf = write(os.path.join(work, "nginx.conf"), (
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
        "error_log %s/nginx-error.log;\nevents { worker_connections 256; }\n"
        "http {\n  access_log %s/nginx-access.log;\n"
        "  client_body_temp_path %s;\n  proxy_temp_path %s;\n  fastcgi_temp_path %s;\n"
        "  uwsgi_temp_path %s;\n  scgi_temp_path %s;\n"
        "  default_type application/octet-stream;\n"
        "  server {\n%s    root %s;\n  }\n}\n")
        % (work, work, work, temp, temp, temp, temp, temp, listen, root))
    peers.start("nginx", [program("nginx"), "-p", work, "-c", conf, "-e",
                          os.path.join(work, "nginx-error.log")], port)
    with open(os.path.join(root, "file.bin"), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def start_nodes(peers, work, origin_port):
    """microsocks, tinyproxy, ss-server and trojan; their ports by node name."""
    ms, tp, ssp, tj = free_ports(4)
    peers.start("microsocks", [program("microsocks"), "-i", "127.0.0.1", "-p", str(ms),
                               "-u", "user", "-P", SOCKS_PASSWORD], ms)
    tconf = write(os.path.join(work, "tinyproxy.conf"), (
        "Port %d\nListen 127.0.0.1\nTimeout 60\nLogFile \"%s/tinyproxy-own.log\"\n"
        "LogLevel Connect\nMaxClients 100\nAllow 127.0.0.1\nBasicAuth huser hpass\n")
        % (tp, work))
    peers.start("tinyproxy", [program("tinyproxy"), "-d", "-c", tconf], tp)
    peers.start("ss-server", [program("ss-server"), "-s", "127.0.0.1", "-p", str(ssp), "-k",
                              "sspass", "-m", "aes-128-gcm", "-v"], ssp)
    key, cert = os.path.join(work, "trojan.key"), os.path.join(work, "trojan.crt")
    subprocess.run([program("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "2", "-subj", "/CN=trojan.test", "-addext", "subjectAltName=DNS:trojan.test"],
                   check=True, capture_output=True, timeout=WAIT)
    jconf = write(os.path.join(work, "trojan.json"), json.dumps({
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": tj,
        "remote_addr": "127.0.0.1", "remote_port": origin_port, "password": ["tpass"],
        "log_level": 1, "ssl": {"cert": cert, "key": key, "alpn": ["http/1.1"]}}))
    peers.start("trojan", [program("trojan"), "-c", jconf], tj)
    return {"S": ms, "H": tp, "SS": ssp, "T": tj}


def node_proxies(nodes, names=("S", "H", "SS", "T")):
    """The "proxies" entries of the named nodes started by start_nodes."""
    lines = {
        "S": "  - {name: S, type: socks5, server: 127.0.0.1, port: %d, username: user,"
             " password: \"%s\"}\n" % (nodes["S"], SOCKS_PASSWORD),
        "H": "  - {name: H, type: http, server: 127.0.0.1, port: %d, username: huser,"
             " password: hpass}\n" % nodes["H"],
        "SS": "  - {name: SS, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm,"
              " password: sspass}\n" % nodes["SS"],
        "T": "  - {name: T, type: trojan, server: 127.0.0.1, port: %d, password: tpass,"
             " sni: trojan.test, skip-cert-verify: true}\n" % nodes["T"],
    }
    return "proxies:\n" + "".join(lines[n] for n in names)


def profile(mixed, nodes, extra_port, forward_port, origin_port, rules=None, dns_port=0):
    rules = rules or [
        "DOMAIN-SUFFIX,example.test,DIRECT",
        "IP-CIDR,127.0.0.2/32,S,no-resolve",
        "SUB-RULE,(IP-CIDR,127.0.0.3/32),via-http",
        "IP-CIDR,127.0.0.4/32,SS,no-resolve",
        "IP-CIDR,127.0.0.5/32,T,no-resolve",
        "IP-CIDR,127.0.0.6/32,REJECT,no-resolve",
        "MATCH,DIRECT",
    ]
    return (
        "mixed-port: %d\nlog-level: info\n%s"
        "listeners:\n"
        "  - {name: extra, type: socks, port: %d, listen: 127.0.0.1, udp: false}\n"
        "hosts: {origin.example.test: 127.0.0.1}\n"
        "dns: {enable: %s, listen: \"127.0.0.1:%d\", nameserver: [\"127.0.0.1:1\"]}\n"
        "sub-rules: {via-http: [\"MATCH,H\"]}\n"
        "tunnels:\n"
        "  - tcp,127.0.0.1:%d,127.0.0.3:%d,H\n"
        "rules:\n%s"
    ) % (mixed, node_proxies(nodes), extra_port,
         "true" if dns_port else "false", dns_port, forward_port, origin_port,
         "".join("  - %s\n" % r for r in rules))


def curl(work, args, url, extra=()):
    out = os.path.join(work, "out.bin")
    if os.path.exists(out):
        os.remove(out)
    run = subprocess.run([program("curl"), "-sS", "--max-time", "60", "--noproxy", "",
                          "-o", out, *args, *extra, url], capture_output=True, timeout=90)
    if run.returncode != 0:
        return None, run.stderr.decode(errors="replace")
    with open(out, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest(), ""


def request_chains(app, host, port):
    """The chains of the pushed "request" messages for host:port read so far."""
    out = []
    for _, obj in app.pending:
        if obj.get("id") != "" or obj["data"]["type"] != "request":
            continue
        info = obj["data"]["data"]
        meta = info["metadata"]
        if meta.get("destinationIP") == host and str(meta.get("destinationPort")) == str(port):
            out.append((info["chains"], info["rule"], info["rulePayload"]))
    return out


def drain(app, timeout=0.2):
    """Reads the lines that arrived (pushed messages) into the app's pending list."""
    try:
        while True:
            raw = app.read_line(timeout)
            if raw is None:
                return
            app.pending.append((raw, json.loads(raw)))
    except Failure:
        return


def protect(text):
    """The app's protected form of a profile (Base64 of AES-128-CBC over its Base64), made by
    base64 and openssl with the build's key; the text itself when the key is not given."""
    key, iv = os.environ.get("TESSIK_CONFIG_KEY"), os.environ.get("TESSIK_CONFIG_IV")
    if not key or not iv:
        return text
    inner = subprocess.run(["base64", "-w0"], input=text.encode(), capture_output=True,
                           check=True, timeout=WAIT).stdout
    # The key and IV are the bytes of their 16 characters.
    return subprocess.run([program("openssl"), "enc", "-aes-128-cbc", "-K", key.encode().hex(),
                           "-iv", iv.encode().hex(), "-a", "-A"], input=inner,
                          capture_output=True, check=True, timeout=WAIT).stdout.decode()


def setup(app, text, protected=False):
    write(os.path.join(app.home, "config.yaml"), protect(text) if protected else text)
    return app.call("setupConfig", json.dumps({}))


def case_profile_to_traffic(core, work):
    peers = Peers(work)
    app = None
    try:
        origin_port, mixed, extra, forward, dns_port = free_ports(5)
        addresses = ["127.0.0.%d" % i for i in range(1, 7)]
        digest = start_origin(peers, work, origin_port, addresses)
        nodes = start_nodes(peers, work, origin_port)
        app = App(core, work)
        app.init()
        check(setup(app, profile(mixed, nodes, extra, forward, origin_port, dns_port=dns_port),
                    protected=True) == "", "setupConfig of the protected profile")
        check(app.call("startListener") is True, "startListener")

        # The profile's hosts answer its DNS server and name the origin for DIRECT.
        def dns_answers():
            run = subprocess.run([program("dig"), "+short", "+time=1", "+tries=1", "-p",
                                  str(dns_port), "@127.0.0.1", "origin.example.test"],
                                 capture_output=True, timeout=WAIT)
            return run.stdout.decode().split() == ["127.0.0.1"]
        wait_for(dns_answers, "the DNS server answering from the hosts", timeout=10)
        got, err = curl(work, ["--socks5-hostname", "127.0.0.1:%d" % mixed],
                        "http://origin.example.test:%d/file.bin" % origin_port)
        check(got == digest, "a hosts name through DIRECT: %s" % err)

        routes = [("127.0.0.1", "DIRECT"), ("127.0.0.2", "S"), ("127.0.0.3", "H"),
                  ("127.0.0.4", "SS"), ("127.0.0.5", "T")]
        fronts = [("http proxy", ["-x", "http://127.0.0.1:%d" % mixed]),
                  ("socks5-hostname", ["--socks5-hostname", "127.0.0.1:%d" % mixed]),
                  ("configured listener", ["--socks5-hostname", "127.0.0.1:%d" % extra])]
        for host, node in routes:
            for front, args in fronts:
                got, err = curl(work, args, "http://%s:%d/file.bin" % (host, origin_port))
                check(got == digest, "%s via %s through %s: %s" % (host, node, front, err))
        # A port forward that names its node.
        got, err = curl(work, [], "http://127.0.0.1:%d/file.bin" % forward)
        check(got == digest, "the port forward through H: %s" % err)
        got, _ = curl(work, ["-x", "http://127.0.0.1:%d" % mixed],
                      "http://127.0.0.6:%d/file.bin" % origin_port)
        check(got != digest, "127.0.0.6 is rejected")

        # Each connection was reported with the node the rules chose.
        drain(app)
        for host, node in routes + [("127.0.0.6", "REJECT")]:
            chains = request_chains(app, host, origin_port)
            check(chains, "a request message for %s" % host)
            for chain, rule, payload in chains:
                check(chain == [node], "%s: chains %r, rule %s %s" % (host, chain, rule, payload))
        # And each node's own log shows the destination it was asked for.
        for name, host in [("microsocks", "127.0.0.2"), ("tinyproxy", "127.0.0.3"),
                           ("ss-server", "127.0.0.4"), ("trojan", "127.0.0.5")]:
            wait_for(lambda: host in peers.log(name) or host in work_log(work, name + "-own"),
                     "%s logging %s" % (name, host), timeout=10)

        # Latency tests through each node; a stopped node and a zero time limit give -1.
        def delay(name, timeout=5000):
            params = {"proxy-name": name, "timeout": timeout,
                      "test-url": "http://127.0.0.1:%d/ok.txt" % origin_port}
            return json.loads(app.call("asyncTestDelay", json.dumps(params)))["value"]
        for name in ["S", "H", "SS", "T", "DIRECT"]:
            value = delay(name)
            check(value > 0, "the delay of %s: %r" % (name, value))
            _, pushed = app.message("delay", lambda d, name=name: d["name"] == name)
            check(pushed == {"url": "http://127.0.0.1:%d/ok.txt" % origin_port, "name": name,
                             "value": value}, "the delay message of %s: %r" % (name, pushed))
            # The next list carries the test (entries are partly kept between lists).
            listed = app.call("getProxies")["proxies"][name]
            check(listed["alive"] is True and listed["history"][-1]["delay"] == value,
                  "%s listed after its test: %r" % (name, listed))
        check(delay("S", timeout=0) == -1, "a zero time limit")
        peers.stop("microsocks")
        check(delay("S") == -1, "a stopped node")
        listed = app.call("getProxies")["proxies"]["S"]
        check(listed["alive"] is False and listed["history"][-1]["delay"] == 0,
              "S listed after its failed test: %r" % listed)
        got, _ = curl(work, ["-x", "http://127.0.0.1:%d" % mixed],
                      "http://127.0.0.2:%d/file.bin" % origin_port)
        check(got is None or got != digest, "no traffic through a stopped node")
        got, err = curl(work, ["-x", "http://127.0.0.1:%d" % mixed],
                        "http://127.0.0.3:%d/file.bin" % origin_port)
        check(got == digest, "the other nodes still carry traffic: %s" % err)
    finally:
        if app:
            app.close()
        peers.stop_all()


def work_log(work, name):
    """A log a peer writes itself into the work directory (empty until it exists)."""
    path = os.path.join(work, name + ".log")
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


class SlowDownload:
    """An HTTP download through the proxy that reads at a pace of its own, with a small receive
    buffer, so it is still running seconds later (a rate limit of the client that counts from the
    request catches up at full speed after a slow first byte)."""

    def __init__(self, proxy_port, host, path):
        import threading
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", proxy_port))
        self.sock.sendall(b"GET http://%s%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                          % (host.encode(), path.encode(), host.encode()))
        self.data = bytearray()
        self.lock = threading.Lock()
        self.error = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(16384)
                if not chunk:
                    return
                with self.lock:
                    self.data += chunk
                time.sleep(0.03)  # about 530 KB/s: the pace of the download under test
        except OSError as e:
            self.error = "read: %s" % e

    def _split(self):
        with self.lock:
            head, sep, body = bytes(self.data).partition(b"\r\n\r\n")
        return head, sep, body

    def received(self):
        """Body bytes received so far."""
        _, sep, body = self._split()
        return len(body) if sep else 0

    def finish(self, timeout):
        """(body, error) once the server has closed the stream."""
        self.thread.join(timeout)
        if self.thread.is_alive():
            return b"", "not finished after %d s" % timeout
        head, _, body = self._split()
        if self.error:
            return body, self.error
        if not head.startswith(b"HTTP/1.1 200"):
            return body, "answer: %r" % head[:200]
        return body, None

    def close(self):
        self.sock.close()
        self.thread.join(WAIT)


def case_reload_keeps_connections(core, work):
    # A slow download through the SOCKS5 node is in flight while the profile is applied again
    # with other rules: it completes intact, and new connections follow the new rules.
    peers = Peers(work)
    app = None
    download = None
    try:
        origin_port, mixed, extra, forward = free_ports(4)
        digest = start_origin(peers, work, origin_port, ["127.0.0.1", "127.0.0.2"])
        nodes = start_nodes(peers, work, origin_port)
        app = App(core, work)
        app.init()
        check(setup(app, profile(mixed, nodes, extra, forward, origin_port)) == "", "setupConfig")
        check(app.call("startListener") is True, "startListener")

        download = SlowDownload(mixed, "127.0.0.2:%d" % origin_port, "/file.bin")
        wait_for(lambda: download.received() > 0, "the download started")

        moved = ["IP-CIDR,127.0.0.2/32,SS,no-resolve", "MATCH,DIRECT"]
        check(setup(app, profile(mixed, nodes, extra, forward, origin_port, moved)) == "",
              "setupConfig again")
        check(download.received() < FILE_SIZE, "the reload happened during the download")
        body, error = download.finish(timeout=90)
        check(error is None, "the download ends well: %r" % error)
        check(hashlib.sha256(body).hexdigest() == digest, "the download is intact")
        download = None

        app.pending.clear()
        got, err = curl(work, ["-x", "http://127.0.0.1:%d" % mixed],
                        "http://127.0.0.2:%d/file.bin" % origin_port)
        check(got == digest, "after the reload: %s" % err)
        drain(app)
        chains = request_chains(app, "127.0.0.2", origin_port)
        check(chains and all(c == ["SS"] for c, _, _ in chains), "the new rule: %r" % chains)

        # Profiles that fail leave the running one in place: its nodes, rules and proxies.
        before = app.call("getProxies")
        config = os.path.join(app.home, "config.yaml")
        broken = [
            ("a rule naming a missing node",
             lambda: write(config, profile(mixed, nodes, extra, forward, origin_port,
                                           ["MATCH,nowhere"])),
             "proxy [nowhere] not found"),
            ("an empty file", lambda: write(config, ""), "is empty"),
            ("a missing file", lambda: os.remove(config), "config.yaml"),
        ]
        for what, make, text in broken:
            make()
            answer = app.call("setupConfig", json.dumps({}))
            check(text in answer, "%s answers its failure: %r" % (what, answer))
            got, err = curl(work, ["--socks5-hostname", "127.0.0.1:%d" % mixed],
                            "http://127.0.0.2:%d/file.bin" % origin_port)
            check(got == digest, "after %s the profile still runs: %s" % (what, err))
            after = app.call("getProxies")
            check(sorted(after["proxies"]) == sorted(before["proxies"])
                  and after["all"] == before["all"], "after %s getProxies is unchanged" % what)
    finally:
        if download:
            download.close()
        if app:
            app.close()
        peers.stop_all()


def socks_fetch(proxy_port, host, port, path):
    """GET path from host:port through a SOCKS5 proxy without authentication; the body."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=WAIT) as s:
        s.sendall(b"\x05\x01\x00")
        check(s.recv(2) == b"\x05\x00", "SOCKS5 greeting")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + port.to_bytes(2, "big"))
        reply = b""
        while len(reply) < 10:
            chunk = s.recv(10 - len(reply))
            check(chunk, "SOCKS5 reply")
            reply += chunk
        check(reply[1] == 0, "SOCKS5 connect: %r" % reply)
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, host)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return data.split(b"\r\n\r\n", 1)[-1]


def case_app_stops_reading(core, work):
    # The app reads nothing while the core logs at debug level and reports every connection:
    # the pushed lines back up and are dropped, and traffic never waits for them.
    peers = Peers(work)
    app = None
    try:
        origin_port, mixed = free_ports(2)
        start_origin(peers, work, origin_port, ["127.0.0.1"])
        app = App(core, work)
        app.init()
        check(setup(app, "mixed-port: %d\nlog-level: debug\nrules: [\"MATCH,DIRECT\"]\n" % mixed)
              == "", "setupConfig")
        check(app.call("startListener") is True, "startListener")
        check(app.call("startLog") is True, "startLog")
        for i in range(2000):
            body = socks_fetch(mixed, "127.0.0.1", origin_port, "/ok.txt")
            check(body == b"ok\n", "fetch %d: %r" % (i, body[:40]))
        # The channel still answers once the app reads again.
        check(app.call("getIsInit") is True, "getIsInit after the backlog")
    finally:
        if app:
            app.close()
        peers.stop_all()


PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "interop",
                     "peers.py")


def case_app_gone_during_work(core, work):
    # The app is killed while a download runs and 50 latency tests wait on a server that never
    # answers: the core sees its channel end and exits at once, status 0.
    peers = Peers(work)
    app = None
    download = None
    try:
        origin_port, mixed = free_ports(2)
        start_origin(peers, work, origin_port, ["127.0.0.1"])
        sink = subprocess.Popen([sys.executable, PEERS, "sink"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, start_new_session=True)
        peers.procs["sink"] = sink
        sink_port = int(sink.stdout.readline())
        app = App(core, work)
        app.init()
        check(setup(app, "mixed-port: %d\nrules: [\"MATCH,DIRECT\"]\n" % mixed) == "",
              "setupConfig")
        check(app.call("startListener") is True, "startListener")
        out = os.path.join(work, "slow.bin")
        download = subprocess.Popen(
            [program("curl"), "-sS", "--max-time", "60", "--noproxy", "", "--limit-rate", "256K",
             "-x", "http://127.0.0.1:%d" % mixed, "-o", out,
             "http://127.0.0.1:%d/file.bin" % origin_port],
            stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(out) and os.path.getsize(out) > 0, "the download started")
        for i in range(50):
            app.send("asyncTestDelay", json.dumps({
                "proxy-name": "DIRECT", "timeout": 60000,
                "test-url": "http://127.0.0.1:%d/wait?%d" % (sink_port, i)}))
        check(app.call("getIsInit") is True, "the core answers while the tests wait")
        # As the kernel does for a killed app: the channel closes under the core.
        app.conn.close()
        started = time.monotonic()
        try:
            status = app.core.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            raise Failure("the core still runs 5 s after its app went")
        check(status == 0, "exit status %r" % status)
        check(time.monotonic() - started < 5, "ended within 5 s")
    finally:
        if download and download.poll() is None:
            download.kill()
            download.wait(timeout=WAIT)
        if app:
            app.close()
        peers.stop_all()


def case_many_proxies(core, work):
    # Thousands of proxies (not dialled): getProxies lists each with its type, and "all" holds
    # GLOBAL, the only group.
    count = 3000
    app = App(core, work)
    try:
        app.init()
        lines = ["proxies:"]
        for i in range(count):
            kind = ("socks5", "http", "ss")[i % 3]
            extra = ", cipher: aes-128-gcm, password: pw" if kind == "ss" else ""
            lines.append("  - {name: \"node %04d\", type: %s, server: 127.0.0.1, port: %d%s}"
                         % (i, kind, 1000 + i, extra))
        lines.append("rules: [\"MATCH,node 2999\"]")
        check(setup(app, "\n".join(lines) + "\n") == "", "setupConfig")
        answer = app.call("getProxies", timeout=60)
        proxies = answer["proxies"]
        check(answer["all"] == ["GLOBAL"], "all: %r" % answer["all"][:5])
        names = [n for n in proxies if n.startswith("node ")]
        check(len(names) == count, "%d proxies listed" % len(names))
        types = {"socks5": "Socks5", "http": "Http", "ss": "Shadowsocks"}
        for i in (0, 1, 2, 1499, 2999):
            entry = proxies["node %04d" % i]
            check(entry["name"] == "node %04d" % i, "name of %d" % i)
            check(entry["type"] == types[("socks5", "http", "ss")[i % 3]],
                  "type of %d: %r" % (i, entry["type"]))
        check(proxies["GLOBAL"]["all"] == ["DIRECT", "REJECT"] + ["node %04d" % i
                                                                 for i in range(count)],
              "GLOBAL holds every proxy in document order")
    finally:
        app.close()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
