#!/usr/bin/env python3
"""End-to-end tests of the helper service: the built program runs in a network namespace of its
own, with a state directory and secret made by the test; curl and python3 are its clients.

usage: service_e2e.py CASE SERVICE CHILD
  CASE     ports | requests | start | logs | stop | signals | real_core
  SERVICE  the service program (pinned to CHILD's digest, or to tessikCore for real_core)
  CHILD    the stand-in core (helper_test_child), or tessikCore / "none" for real_core

Every process a case starts is tracked by PID and stopped by it; every wait is bounded and
waits for the event itself. Exit status 77 skips (not root, no ip/curl).
"""

import json
import os
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

PORTS = [49890, 50090, 50190, 50290, 50390]
WAIT = 30.0
MISMATCH = ("The SHA256 hash of the program requesting execution is: {}. The helper program only "
            "allows execution of applications with the SHA256 hash: {}.")
TEXT_UTF8 = "text/plain; charset=utf-8"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.02)


class Netns:
    def __init__(self, tag):
        self.name = "tsk-helper-%s-%d" % (tag, os.getpid())
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        subprocess.run(["ip", "netns", "exec", self.name, "ip", "link", "set", "lo", "up"],
                       check=True)
        # Clients' own ports stay below the service's: a client socket left in TIME_WAIT on one
        # of them would keep a holder of that port from binding it.
        ports = "echo '32768 %d' > /proc/sys/net/ipv4/ip_local_port_range" % (min(PORTS) - 1)
        subprocess.run(self.argv("sh", "-c", ports), check=True)

    def argv(self, *args):
        return ["ip", "netns", "exec", self.name, *args]

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


class Harness:
    """Processes and files of one case, released in reverse order."""

    def __init__(self, tag):
        self.work = tempfile.mkdtemp(prefix="helper-e2e-")
        os.chmod(self.work, 0o755)
        self.ns = Netns(tag)
        self.processes = []
        self.child_pids = set()

    def close(self):
        for pid in self.child_pids:
            kill_pid(pid)
        for process in reversed(self.processes):
            if process.poll() is None:
                process.kill()
            try:
                process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                pass
        self.ns.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def popen(self, argv, **kwargs):
        process = subprocess.Popen(argv, **kwargs)
        self.processes.append(process)
        return process

    def state_dir(self, owner=0, name="state", secret=None):
        path = os.path.join(self.work, name)
        os.mkdir(path, 0o755)
        os.chmod(path, 0o755)
        value = secret or secrets.token_hex(32)
        secret_path = os.path.join(path, "secret")
        with open(secret_path, "w") as f:
            f.write(value)
        os.chown(secret_path, owner, owner)
        os.chmod(secret_path, 0o400)
        return path, value

    def hold_port(self, port, address="127.0.0.1"):
        """A python3 process in the namespace listening on address:port until the case ends."""
        code = ("import socket,sys\n"
                "s=socket.socket(); s.bind((sys.argv[1], int(sys.argv[2]))); s.listen()\n"
                "print('held', flush=True); sys.stdin.read()\n")
        process = self.popen(self.ns.argv("python3", "-c", code, address, str(port)),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(process.stdout.readline().strip() == "held", "python3 holds port %d" % port)
        return process


def kill_pid(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def exists(pid):
    return os.path.exists("/proc/%d" % pid)


class Service:
    def __init__(self, harness, program, state, secret, env=None, invocation=True, mask=None):
        self.harness = harness
        self.secret = secret
        self.state = state
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("INVOCATION_ID", "NOTIFY_SOCKET", "SAFE_PATHS")}
        environment["STATE_DIRECTORY"] = state
        if invocation:
            environment["INVOCATION_ID"] = secrets.token_hex(16)
        environment.update(env or {})
        self.lines = []
        self.cond = threading.Condition()
        old = None
        if mask:
            old = signal.pthread_sigmask(signal.SIG_BLOCK, mask)
        try:
            self.process = harness.popen(harness.ns.argv(program), env=environment,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
        finally:
            if old is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, old)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = None

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()

    def wait_line(self, predicate, what):
        with self.cond:
            ok = self.cond.wait_for(lambda: any(predicate(l) for l in self.lines), WAIT)
            check(ok, "service line: " + what + "; got " + repr(self.lines))
            return next(l for l in self.lines if predicate(l))

    def listening(self):
        line = self.wait_line(lambda l: l.startswith("helper: listening on 127.0.0.1:"),
                              "listening")
        self.port = int(line.rsplit(":", 1)[1])
        return self.port

    def exit_code(self):
        try:
            code = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("the service did not exit")
        self.reader.join(WAIT)
        return code

    def status_lines(self):
        with self.cond:
            return [l for l in self.lines if l.startswith("status: ")]

    def curl(self, method, path, body=None, content_type=None, auth=True, secret=None,
             extra=(), address="127.0.0.1", port=None):
        """Returns (status, content type or None, body text); status 0 when curl failed."""
        port = port or self.port
        host = "[%s]" % address if ":" in address else address
        scratch = tempfile.mkdtemp(dir=self.harness.work)
        head_file = os.path.join(scratch, "head")
        body_file = os.path.join(scratch, "body")
        argv = ["curl", "-s", "-g", "--max-time", "60", "-o", body_file, "-D", head_file,
                "-w", "%{http_code}", "-X", method]
        if method == "HEAD":
            argv = argv[:-2] + ["-I"]
        if auth:
            argv += ["-H", "Authorization: Bearer " + (secret or self.secret)]
        if content_type is not None:
            argv += ["-H", "Content-Type: " + content_type]
        if body is not None:
            data_file = os.path.join(scratch, "data")
            with open(data_file, "wb") as f:
                f.write(body.encode() if isinstance(body, str) else body)
            argv += ["--data-binary", "@" + data_file]
            if content_type is None:
                argv += ["-H", "Content-Type:"]
        argv += list(extra)
        argv.append("http://%s:%d%s" % (host, port, path))
        try:
            return self._curl_result(argv, head_file, body_file, method)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def _curl_result(self, argv, head_file, body_file, method):
        result = subprocess.run(self.harness.ns.argv(*argv), capture_output=True, text=True,
                                timeout=120)
        if result.returncode != 0:
            return 0, None, ""
        ctype = None
        with open(head_file) as f:
            for line in f:
                if line.lower().startswith("content-type:"):
                    ctype = line.split(":", 1)[1].strip()
        text = ""
        # curl -I writes the head where the body would go: a reply to HEAD has no body.
        if method != "HEAD" and os.path.exists(body_file):
            with open(body_file, "rb") as f:
                text = f.read().decode()
        return int(result.stdout), ctype, text

    def start(self, path, arg="7890", home_dir=None, with_home=True):
        params = {"path": path, "arg": arg}
        if with_home:
            params["home_dir"] = home_dir
        status, _, text = self.curl("POST", "/start", json.dumps(params), "application/json")
        check(status == 200, "start answered %d" % status)
        return text

    def logs(self):
        status, ctype, text = self.curl("GET", "/logs")
        check(status == 200 and ctype == "text/plain", "logs: %d %r" % (status, ctype))
        return text

    def reports(self):
        found = []
        for line in self.logs().split("\n"):
            if line.startswith("{"):
                found.append(json.loads(line))
        return found

    def report_of_new_child(self, seen):
        """Waits for a report from a child whose PID is not in `seen`; tracks its PID."""
        def look():
            for report in self.reports():
                if report["pid"] not in seen:
                    return report
            return None
        report = wait_for(look, "a new child's report")
        self.harness.child_pids.add(report["pid"])
        return report

    def stop_by_signal(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)


def serve(harness, program):
    """A service with a fresh state directory, once it listens."""
    state, secret = harness.state_dir()
    service = Service(harness, program, state, secret)
    service.listening()
    return service


def python_in(harness, code, *args, **kwargs):
    return harness.popen(harness.ns.argv("python3", "-c", code, *args), **kwargs)


# ---------------------------------------------------------------------------------------------


def case_ports(program, child):
    h = Harness("ports")
    try:
        state, secret = h.state_dir()
        # One port held: the next one is used.
        holder = h.hold_port(49890)
        service = Service(h, program, state, secret)
        check(service.listening() == 50090, "listening on 50090")
        bind = [l for l in service.lines if l.startswith("helper: bind ")]
        check(bind == ["helper: bind 127.0.0.1:49890 — Address already in use (os error 98)"],
              "one bind line: %r" % bind)
        status, ctype, text = service.curl("GET", "/ping", auth=False)
        check(status == 200 and len(text) == 64, "ping on 50090")
        service.stop_by_signal()
        check(service.exit_code() == 0, "clean exit")
        holder.kill()

        # All five held.
        for port in PORTS:
            h.hold_port(port)
        service = Service(h, program, state, secret)
        check(service.exit_code() == 1, "exit 1 with no free port")
        bind = [l for l in service.lines if l.startswith("helper: bind ")]
        check(bind == ["helper: bind 127.0.0.1:%d — Address already in use (os error 98)" % p
                       for p in PORTS], "five bind lines in order: %r" % bind)
        failure = ("tessikHelperService failed: Service run error: helper: 127.0.0.1 上无可用端口"
                   "（已试 [49890, 50090, 50190, 50290, 50390]）: Address already in use "
                   "(os error 98)")
        check(failure in service.lines, "the no-free-port line: %r" % service.lines)
        check(service.status_lines() == [
            "status: START_PENDING exit_code=0 checkpoint=1 wait_hint=10000",
            "status: RUNNING exit_code=0 checkpoint=0 wait_hint=0",
            "status: STOPPED exit_code=575 checkpoint=0 wait_hint=0"],
            "status sequence: %r" % service.status_lines())
    finally:
        h.close()

    h = Harness("ports2")
    try:
        state, secret = h.state_dir()
        # Not started by the service manager.
        service = Service(h, program, state, secret, invocation=False)
        check(service.exit_code() == 1, "exit 1 without INVOCATION_ID")
        check(len(service.lines) == 1 and service.lines[0].startswith("Error: "),
              "one Error line: %r" % service.lines)
        h.hold_port(49890)  # nothing was left bound

        # Only 127.0.0.1 is bound.
        h2 = Harness("ports3")
        try:
            state2, secret2 = h2.state_dir()
            service = Service(h2, program, state2, secret2)
            check(service.listening() == 49890, "listening on 49890")
            check(service.curl("GET", "/ping", auth=False)[0] == 200, "127.0.0.1 answers")
            check(service.curl("GET", "/ping", auth=False, address="127.0.0.2")[0] == 0,
                  "127.0.0.2 refuses")
            check(service.curl("GET", "/ping", auth=False, address="::1")[0] == 0,
                  "::1 refuses")
            service.stop_by_signal()
            check(service.exit_code() == 0, "clean exit")
        finally:
            h2.close()
    finally:
        h.close()


def case_requests(program, child):
    h = Harness("requests")
    try:
        service = serve(h, program)
        state = service.state
        digest = service.curl("GET", "/ping", auth=False)[2]
        check(len(digest) == 64, "digest")
        missing = os.path.join(h.work, "missing")
        mismatch_missing = MISMATCH.format("", digest)
        good = json.dumps({"path": missing, "arg": "7890", "home_dir": None})
        wrong = "0" * 64
        deser = "Request body deserialize error: "
        not_allowed = (405, TEXT_UTF8, "HTTP method not allowed")
        unauthorized = (401, TEXT_UTF8, "Unauthorized")
        # (method, path, body, content type, auth, wrong secret) -> (status, type, body)
        table = [
            (("GET", "/ping", None, None, False, False), (200, TEXT_UTF8, digest)),
            (("GET", "/ping/", None, None, False, False), (200, TEXT_UTF8, digest)),
            (("GET", "/ping/x", None, None, False, False), (200, TEXT_UTF8, digest)),
            (("GET", "/ping?x=1", None, None, False, False), (200, TEXT_UTF8, digest)),
            (("POST", "/ping", None, None, True, False), not_allowed),
            (("HEAD", "/ping", None, None, True, False), (405, TEXT_UTF8, "")),
            (("GET", "/Ping", None, None, True, False), not_allowed),
            (("GET", "/pingx", None, None, True, False), not_allowed),
            (("GET", "/", None, None, True, False), not_allowed),
            (("GET", "/other", None, None, True, False), not_allowed),
            (("PUT", "/start", good, "application/json", True, False), not_allowed),
            (("POST", "/start", good, "application/json", False, False), unauthorized),
            (("POST", "/start", good, "application/json", True, True), unauthorized),
            (("POST", "/stop", None, None, False, False), unauthorized),
            (("POST", "/stop", None, None, True, True), unauthorized),
            (("GET", "/logs", None, None, False, False), unauthorized),
            (("GET", "/logs", None, None, True, True), unauthorized),
            (("POST", "/shutdown", None, None, False, False), unauthorized),
            (("POST", "/shutdown", None, None, True, True), unauthorized),
            (("POST", "/start", good, "text/plain", True, False),
             (415, TEXT_UTF8, "The request's content-type is not supported")),
            (("POST", "/start", good, None, True, False), (200, TEXT_UTF8, mismatch_missing)),
            (("POST", "/start", good, "Application/JSON; charset=utf-8", True, False),
             (200, TEXT_UTF8, mismatch_missing)),
            (("POST", "/start", json.dumps([missing, "7890", None]), None, True, False),
             (200, TEXT_UTF8, mismatch_missing)),
            (("POST", "/start", json.dumps({"path": missing, "arg": "1", "x": [{"y": 1}]}),
              None, True, False), (200, TEXT_UTF8, mismatch_missing)),
            (("POST", "/start", "", None, True, False),
             (400, TEXT_UTF8, deser + "EOF while parsing a value at line 1 column 0")),
            (("POST", "/start", '{"path":"p","arg":7890}', None, True, False),
             (400, TEXT_UTF8, deser + "invalid type: integer `7890`, expected a string at line "
              "1 column 22")),
            (("POST", "/start", '{"arg":"7890"}', None, True, False),
             (400, TEXT_UTF8, deser + "missing field `path` at line 1 column 14")),
            (("POST", "/start", '{"path":"p","arg":"1",\n"arg":"2"}', None, True, False),
             (400, TEXT_UTF8, deser + "duplicate field `arg` at line 2 column 5")),
            (("POST", "/start", '["p", "1"]', None, True, False),
             (400, TEXT_UTF8, deser + "invalid length 2, expected struct StartParams with 3 "
              "elements at line 1 column 10")),
            (("POST", "/start", '"p"', None, True, False),
             (400, TEXT_UTF8, deser + 'invalid type: string "p", expected struct StartParams at '
              "line 1 column 3")),
            (("POST", "/start", '{"path":"p","arg":"1"} x', None, True, False),
             (400, TEXT_UTF8, deser + "trailing characters at line 1 column 24")),
            (("POST", "/start", '{"path":"p","arg":"1"', None, True, False),
             (400, TEXT_UTF8, deser + "EOF while parsing an object at line 1 column 21")),
            (("POST", "/start", "x" * 70000, "application/json", True, False),
             (413, TEXT_UTF8, "Request body read error: length limit exceeded")),
        ]
        for (method, path, body, ctype, auth, use_wrong), expected in table:
            got = service.curl(method, path, body, ctype, auth=auth,
                               secret=wrong if use_wrong else None)
            check(got == expected, "%s %s %r: got %r, want %r"
                  % (method, path, (body or "")[:40], got, expected))
        # A chunked body over the limit is cut off the same way.
        got = service.curl("POST", "/start", "x" * 70000, "application/json",
                           extra=["-H", "Transfer-Encoding: chunked"])
        check(got == (413, TEXT_UTF8, "Request body read error: length limit exceeded"),
              "chunked 413: %r" % (got,))
        # Nothing happened: no core started, still serving.
        check(service.logs() == "", "no child was started")
        check(service.process.poll() is None, "still running after refused shutdowns")
        service.stop_by_signal()
        check(service.exit_code() == 0, "clean exit")
    finally:
        h.close()


def case_start(program, child):
    h = Harness("start")
    try:
        state, secret = h.state_dir()
        home = os.path.join(h.work, "home")
        os.mkdir(home)
        service = Service(h, program, state, secret, env={"SAFE_PATHS": "/from-service"})
        service.listening()
        digest = service.curl("GET", "/ping", auth=False)[2]
        seen = set()

        check(service.start(child, home_dir=home) == "", "start with home_dir")
        report = service.report_of_new_child(seen)
        seen.add(report["pid"])
        copy = report["argv"][0]
        check(os.path.dirname(copy) == os.path.join(state, "core"), "runs a copy: %r" % copy)
        check(report["argv"] == [copy, "7890"], "argv: %r" % report["argv"])
        check(report["safe_paths"] == home, "SAFE_PATHS = home_dir")
        check(report["fds"] == [0, 1, 2], "only fds 0-2: %r" % report["fds"])
        check(report["uid"] == 0, "uid 0")
        check(report["exe_sha256"] == digest, "the copy has the pinned digest")
        core_dir = os.stat(os.path.join(state, "core"))
        check(stat.S_IMODE(core_dir.st_mode) == 0o700 and core_dir.st_uid == 0, "core dir 0700")

        for with_home in (False, True):
            check(service.start(child, with_home=with_home) == "", "start without home_dir")
            report = service.report_of_new_child(seen)
            seen.add(report["pid"])
            check(report["safe_paths"] == "/from-service", "inherits SAFE_PATHS")
        running = report["pid"]

        # Another binary: refused with both digests, the running child untouched.
        other = os.path.join(h.work, "other")
        shutil.copy(child, other)
        with open(other, "ab") as f:
            f.write(b"another build")
        other_digest = subprocess.run(["sha256sum", other], capture_output=True,
                                      text=True).stdout.split()[0]
        check(service.start(other) == MISMATCH.format(other_digest, digest), "mismatch text")
        check(alive(running), "the running child survives a mismatch")
        check(sorted(os.listdir(os.path.join(state, "core"))) == [os.path.basename(
            os.readlink("/proc/%d/exe" % running))], "the refused copy is gone")

        # Overlapping starts never leave two children.
        for _ in range(20):
            replies = []
            threads = [threading.Thread(target=lambda: replies.append(service.start(child)))
                       for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            check(replies == ["", ""], "both starts succeed: %r" % replies)
            children = children_running_from(os.path.join(state, "core"))
            h.child_pids.update(children)
            check(len(children) == 1, "one child alive after two starts: %r" % children)

        # The caller's file rewritten in place during starts: only the pinned bytes ever run.
        race_path = os.path.join(h.work, "race")
        shutil.copy(child, race_path)
        rewriter = python_in(h, REWRITER, race_path, child, other, stdout=subprocess.PIPE,
                             text=True)
        check(rewriter.stdout.readline().strip() == "rewriting", "rewriter started")
        started = refused = 0
        for _ in range(200):
            reply = service.start(race_path)
            if reply == "":
                started += 1
                report = service.report_of_new_child(seen)
                seen.add(report["pid"])
                check(report["exe_sha256"] == digest, "a child ran other bytes: %r" % report)
            else:
                check(reply.startswith("The SHA256 hash of the program requesting execution is: "),
                      "refusal text: %r" % reply)
                refused += 1
        rewriter.kill()
        check(started > 0 and refused > 0, "both outcomes seen (%d, %d)" % (started, refused))
        check(service.curl("POST", "/stop")[2] == "", "stop")
        check(os.listdir(os.path.join(state, "core")) == [], "no copies left")
        service.stop_by_signal()
        check(service.exit_code() == 0, "clean exit")
    finally:
        h.close()

    # The secret's owner decides whose home directory is accepted.
    h = Harness("owner")
    try:
        state, secret = h.state_dir(owner=65534)
        home = os.path.join(h.work, "home")
        os.mkdir(home)
        service = Service(h, program, state, secret)
        service.listening()
        check(service.start(child, home_dir=home) ==
              "home_dir is not a directory of the installing user", "root's directory refused")
        check(service.logs() == "", "nothing started")
        os.chown(home, 65534, 65534)
        check(service.start(child, home_dir=home) == "", "the user's directory accepted")
        service.report_of_new_child(set())
        service.curl("POST", "/stop")
        service.stop_by_signal()
        check(service.exit_code() == 0, "clean exit")
    finally:
        h.close()


REWRITER = r"""
import sys
path, a, b = sys.argv[1:]
blobs = [open(a, 'rb').read(), open(b, 'rb').read()]
print('rewriting', flush=True)
i = 0
while True:
    with open(path, 'r+b') as f:
        f.write(blobs[i % 2])
        f.truncate()
    i += 1
"""


def children_running_from(directory):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink("/proc/%s/exe" % entry)
        except OSError:
            continue
        if os.path.dirname(exe) == directory and alive(int(entry)):
            found.append(int(entry))
    return found


def case_logs(program, child):
    expectations = [
        ("lines:crlf", "a\n\nb\n\ntail\n"),
        ("lines:150", "\n".join("line %d\n" % i for i in range(51, 151))),
        ("lines:long", "x" * 10000 + "\n\nshort\n"),
    ]
    for arg, want in expectations:
        h = Harness("logs")
        try:
            state, secret = h.state_dir()
            service = Service(h, program, state, secret)
            service.listening()
            check(service.logs() == "", "empty before any start")
            check(service.start(child, arg=arg) == "", "start " + arg)
            wait_for(lambda: service.logs() == want, "logs of " + arg)
            service.stop_by_signal()
            check(service.exit_code() == 0, "clean exit")
        finally:
            h.close()

    h = Harness("logs2")
    try:
        service = serve(h, program)
        state = service.state
        # Lines up to the first non-UTF-8 one are kept, nothing after it.
        check(service.start(child, arg="lines:nonutf8") == "", "start nonutf8")
        wait_for(lambda: service.logs() == "before\n", "the line before")
        check(service.curl("POST", "/stop")[2] == "", "stop")
        check(service.logs() == "before\n", "nothing after the non-UTF-8 line")

        # A second start kills and reaps the first child before the new one runs.
        check(service.start(child) == "", "first")
        first = service.report_of_new_child(set())["pid"]
        check(service.start(child) == "", "second")
        check(not exists(first), "the first child is reaped when the second start answers")
        service.report_of_new_child({first})
        service.curl("POST", "/stop")
        service.stop_by_signal()
        check(service.exit_code() == 0, "clean exit")
    finally:
        h.close()


def case_stop(program, child):
    h = Harness("stop")
    try:
        service = serve(h, program)
        state = service.state
        check(service.curl("POST", "/stop") == (200, TEXT_UTF8, ""), "stop with nothing running")

        check(service.start(child) == "", "start")
        pid = service.report_of_new_child(set())["pid"]
        check(service.curl("POST", "/stop") == (200, TEXT_UTF8, ""), "stop")
        check(not exists(pid), "the child is gone when stop answers")

        # A child that ended by itself stays unreaped until the stop.
        check(service.start(child, arg="exit") == "", "start a child that ends")
        pid = service.report_of_new_child({pid})["pid"]
        wait_for(lambda: exists(pid) and not alive(pid), "the child to end")
        check(service.curl("POST", "/stop")[2] == "", "stop")
        check(not exists(pid), "reaped by the stop")

        # Shutdown: the service ends, the core runs on.
        check(service.start(child) == "", "start")
        pid = service.report_of_new_child(set(service.harness.child_pids))["pid"]
        check(service.curl("POST", "/shutdown") == (200, TEXT_UTF8, ""), "shutdown")
        check(service.exit_code() == 0, "exit 0 after shutdown")
        check(alive(pid), "the core outlives the service")
        check(service.status_lines()[-1].startswith("status: RUNNING"), "no STOPPED report")
    finally:
        h.close()


NOTIFY = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print('bound', flush=True)
while True:
    print(s.recv(4096).decode(), flush=True)
"""

HALF_START = r"""
import socket, sys, time
port, body, secret = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3]
idle = socket.create_connection(('127.0.0.1', port))
idle.sendall(b'GET /ping HTTP/1.1\r\nHost: x\r\n\r\n')
got = b''
while not got.endswith(b'\r\n\r\n') and b'\r\n\r\n' not in got:
    got += idle.recv(4096)
head, rest = got.split(b'\r\n\r\n', 1)
while len(rest) < 64:
    rest += idle.recv(4096)
busy = socket.create_connection(('127.0.0.1', port))
busy.sendall(('POST /start HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
              'Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n' % (secret, len(body))).encode()
             + body[:len(body) // 2])
# The server has taken the bytes (the request is in progress) once its socket's receive queue
# is empty again.
def unread():
    mine = busy.getsockname()[1]
    for line in open('/proc/net/tcp').readlines()[1:]:
        fields = line.split()
        local, remote = fields[1], fields[2]
        if int(local.split(':')[1], 16) == port and int(remote.split(':')[1], 16) == mine:
            return int(fields[4].split(':')[1], 16)
    return -1
deadline = time.monotonic() + 60
while unread() != 0 and time.monotonic() < deadline:
    time.sleep(0.01)
print('half sent', flush=True)
sys.stdin.readline()
# The stop has begun once the idle connection is closed.
idle.settimeout(60)
print('idle closed' if idle.recv(4096) == b'' else 'idle got data', flush=True)
busy.sendall(body[len(body) // 2:])
reply = b''
busy.settimeout(60)
while True:
    part = busy.recv(4096)
    if not part:
        break
    reply += part
print(repr(reply), flush=True)
"""


def case_signals(program, child):
    h = Harness("signals")
    try:
        state, secret = h.state_dir()
        home = os.path.join(h.work, "home")
        os.mkdir(home)
        notify_path = os.path.join(h.work, "notify")
        notify = python_in(h, NOTIFY, notify_path, stdout=subprocess.PIPE, text=True)
        check(notify.stdout.readline().strip() == "bound", "notify socket")
        service = Service(h, program, state, secret, env={"NOTIFY_SOCKET": notify_path})
        port = service.listening()
        check(notify.stdout.readline().strip() == "READY=1", "READY=1 first")

        # SIGHUP is not accepted; the service keeps serving.
        service.stop_by_signal(signal.SIGHUP)
        service.wait_line(lambda l: l == "helper: control 6 not accepted (error 120)", "SIGHUP")
        check(service.curl("GET", "/ping", auth=False)[0] == 200, "still serving after SIGHUP")

        body = json.dumps({"path": child, "arg": "7890", "home_dir": home})
        client = python_in(h, HALF_START, str(port), body, secret, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, text=True)
        check(client.stdout.readline().strip() == "half sent", "half a body sent")
        service.stop_by_signal()
        client.stdin.write("go\n")
        client.stdin.flush()
        check(client.stdout.readline().strip() == "idle closed", "idle keep-alive closed")
        reply = eval(client.stdout.readline())  # the repr of bytes printed by the client
        check(reply.startswith(b"HTTP/1.1 200 OK\r\n") and reply.endswith(b"\r\n\r\n")
              and b"content-length: 0" in reply, "the reply comes whole: %r %r" % (reply, service.lines))
        check(service.exit_code() == 0, "exit 0")
        check(service.status_lines()[-1] == "status: STOPPED exit_code=0 checkpoint=0 wait_hint=0",
              "STOPPED(0)")
        check(notify.stdout.readline().strip() == "STOPPING=1", "STOPPING=1 next")
        pid = wait_for(lambda: children_running_from(os.path.join(state, "core")), "the child")[0]
        h.child_pids.add(pid)
        check(alive(pid), "the child runs on after the service stopped")
    finally:
        h.close()

    h = Harness("early")
    try:
        state, secret = h.state_dir()
        # Stop fired before the server serves: it binds, says so, and ends at once.
        service = Service(h, program, state, secret, mask={signal.SIGTERM})
        service.stop_by_signal()
        check(service.exit_code() == 0, "exit 0")
        listening = [i for i, l in enumerate(service.lines) if l.startswith("helper: listening")]
        stopped = [i for i, l in enumerate(service.lines)
                   if l == "status: STOPPED exit_code=0 checkpoint=0 wait_hint=0"]
        check(listening and stopped and listening[0] < stopped[0],
              "listening, then STOPPED(0): %r" % service.lines)
    finally:
        h.close()


FAKE_APP = r"""
import json, socket, sys
server = socket.socket()
server.settimeout(60)
server.bind(('127.0.0.1', 0))
server.listen()
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
conn.settimeout(60)
conn.sendall(b'{"id":"a","method":"getIsInit","data":""}\n')
line = b''
while not line.endswith(b'\n'):
    part = conn.recv(4096)
    if not part:
        break
    line += part
print(line.decode().strip(), flush=True)
sys.stdin.readline()
"""


def case_real_core(program, core):
    if core == "none":
        print("SKIP: the build makes no tessikCore yet")
        sys.exit(77)
    h = Harness("core")
    try:
        state, secret = h.state_dir()
        home = os.path.join(h.work, "home")
        os.mkdir(home)
        service = Service(h, program, state, secret)
        service.listening()
        check(service.curl("GET", "/ping", auth=False)[2] ==
              subprocess.run(["sha256sum", core], capture_output=True, text=True).stdout.split()[0],
              "the service pins the built core")
        app = python_in(h, FAKE_APP, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = app.stdout.readline().strip()
        check(service.start(core, arg=port, home_dir=home) == "", "start the core")
        answer = json.loads(app.stdout.readline())
        check(answer == {"id": "a", "method": "getIsInit", "data": False, "code": 0},
              "getIsInit answer: %r" % answer)
        pid = children_running_from(os.path.join(state, "core"))
        h.child_pids.update(pid)
        check(service.curl("POST", "/stop")[2] == "", "stop")
        check(all(not exists(p) for p in pid), "the core is gone")
        service.stop_by_signal()
        check(service.exit_code() == 0, "clean exit")
    finally:
        h.close()


CASES = {"ports": case_ports, "requests": case_requests, "start": case_start,
         "logs": case_logs, "stop": case_stop, "signals": case_signals,
         "real_core": case_real_core}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("SKIP: needs root for network namespaces")
        return 77
    for tool in ("ip", "curl"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return 77
    try:
        CASES[sys.argv[1]](sys.argv[2], sys.argv[3])
    except Failure as e:
        print("FAIL:", e)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
