"""A fake app for the core's tests: it listens on 127.0.0.1 port 0 (or a Unix socket), starts
tessikCore with that address, and speaks the action channel: one JSON object per line.

Every process it starts is tracked by PID and stopped by it; every wait is bounded and waits for
the event itself.
"""

import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time

WAIT = 30.0


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Core:
    """A started tessikCore with its output in files."""

    def __init__(self, program, args, work, env=None):
        self.out_path = os.path.join(work, "core-%d.out" % time.monotonic_ns())
        self.err_path = self.out_path[:-4] + ".err"
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([program, *args], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err, env=full_env,
                                     start_new_session=True)
        self.pid = self.proc.pid

    def wait(self, timeout=WAIT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("tessikCore did not exit within %.0f s" % timeout)

    def stdout(self):
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def state(self):
        """Whether the core still runs, or how it ended (a failure's report says it)."""
        code = self.proc.poll()
        if code is None:
            return "running"
        if code < 0:
            return "killed by signal %d" % -code
        return "exited with %d" % code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=WAIT)
        self.out.close()
        self.err.close()


class App:
    """The app's end of the channel for one started core."""

    def __init__(self, program, work, home=None, unix_path=None, extra_args=(), env=None):
        self.work = work
        self.home = home or os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        if unix_path:
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.bind(unix_path)
            address = unix_path
        else:
            self.server = socket.socket()
            self.server.bind(("127.0.0.1", 0))
            address = str(self.server.getsockname()[1])
        self.server.listen(1)
        self.server.settimeout(WAIT)
        core_env = {"HOME": work, "XDG_CONFIG_HOME": os.path.join(work, "xdg")}
        core_env.update(env or {})
        self.core = Core(program, [address, *extra_args], work, core_env)
        try:
            self.conn, _ = self.server.accept()
        except socket.timeout:
            self.core.stop()
            raise Failure("the core did not dial back")
        self.conn.settimeout(WAIT)
        self.buffer = b""
        self.pending = []  # lines read but not yet taken
        self.ids = 0

    def send_raw(self, data):
        self.conn.sendall(data)

    def send(self, method, data=None, id=None):
        if id is None:
            self.ids += 1
            id = "a%d" % self.ids
        action = {"id": id, "method": method, "data": data}
        self.send_raw(json.dumps(action).encode() + b"\n")
        return id

    def read_line(self, timeout=WAIT):
        """The next raw line (bytes, without its line feed); None at the end of the stream."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no line from the core within %.0f s" % timeout)
            ready, _, _ = select.select([self.conn], [], [], left)
            if not ready:
                continue
            chunk = self.conn.recv(1 << 20)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def next_matching(self, predicate, what, timeout=WAIT):
        """The first line (parsed) that satisfies predicate; others are kept for later."""
        for i, (raw, obj) in enumerate(self.pending):
            if predicate(obj):
                del self.pending[i]
                return raw, obj
        deadline = time.monotonic() + timeout
        while True:
            raw = self.read_line(max(0.01, deadline - time.monotonic()))
            if raw is None:
                raise Failure("the core closed the channel while waiting for " + what)
            obj = json.loads(raw)
            if predicate(obj):
                return raw, obj
            self.pending.append((raw, obj))

    def answer(self, id, timeout=WAIT):
        return self.next_matching(lambda o: o.get("id") == id, "the answer to " + id, timeout)

    def call(self, method, data=None, timeout=WAIT):
        """Sends an action and returns its answer's data."""
        raw, obj = self.answer(self.send(method, data), timeout)
        check(obj["method"] == method and obj["code"] == 0,
              "answer of %s: %r" % (method, raw))
        return obj["data"]

    def message(self, type_, predicate=lambda d: True, timeout=WAIT):
        raw, obj = self.next_matching(
            lambda o: o.get("id") == "" and o["method"] == "message"
            and o["data"]["type"] == type_ and predicate(o["data"]["data"]),
            "a %s message" % type_, timeout)
        return raw, obj["data"]["data"]

    def messages(self, type_):
        """The pushed messages of a type read so far (left in place)."""
        return [o["data"]["data"] for _, o in self.pending
                if o.get("id") == "" and o["data"]["type"] == type_]

    def init(self):
        check(self.call("initKorvex", json.dumps({"home-dir": self.home, "version": 1})) is True,
              "initKorvex")

    def close(self):
        for s in (getattr(self, "conn", None), self.server):
            try:
                if s:
                    s.close()
            except OSError:
                pass
        self.core.stop()


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


_handed_out = set()


def free_ports(n):
    """n distinct ports free on 127.0.0.1 for TCP and UDP, never the same one twice in a process.

    They lie outside the kernel's ephemeral range: every outgoing connection on the machine
    takes its local port from that range, and one of them could take a port between this pick
    and the bind of the program it is meant for."""
    low, high = _ephemeral_range()
    start, end = 10000, low - 1
    if 65535 - high > end - start:
        start, end = high + 1, 65535
    ports = []
    for _ in range(1000 * n):
        if len(ports) == n or end <= start:
            break
        port = random.randint(start, end)
        if port in _handed_out or port in ports:
            continue
        if _bindable(socket.SOCK_STREAM, port) and _bindable(socket.SOCK_DGRAM, port):
            ports.append(port)
    while len(ports) < n:
        # An ephemeral range that covers everything: what the kernel hands out.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out and port not in ports:
            ports.append(port)
    _handed_out.update(ports)
    return ports


def temp_work():
    return tempfile.mkdtemp(prefix="tsk-core-")


class Skip(Exception):
    """Raised by a case whose peers are not installed."""


def run_cases(doc, cases, argv):
    """Runs every case of `cases` (name -> function(core, work)), or those named after the core
    in argv, each in a temporary directory of its own; one line per case. A case may return a
    text to report itself skipped, or raise Skip."""
    if len(argv) < 2:
        print(doc)
        return 2
    core = argv[1]
    failed = []
    for name in argv[2:] or list(cases):
        work = temp_work()
        try:
            skipped = cases[name](core, work)
            print("%s %s" % ("ok  " if skipped is None else skipped + ":", name), flush=True)
        except Skip as e:
            print("skip %s: %s" % (name, e), flush=True)
        except (Failure, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
            print("FAIL %s: %s" % (name, e), flush=True)
            failed.append(name)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0
