#!/usr/bin/env python3
"""The run command's driver (scripts/run_core.py) with a built tessikCore: it prints the mixed
port (a free one when the profile's is taken), Ctrl-C ends both with status 0, and killing the
driver outright ends the core through the closed channel.

  run_test.py CORE
"""

import functools
import http.server
import os
import queue
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import Failure, check  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVER = os.path.join(HERE, "..", "..", "scripts", "run_core.py")
WAIT = 60  # bound for start-up under the sanitizers on a loaded machine
END_WAIT = 5


def gone(pid):
    """True once the process has ended (a zombie counts: it runs no more)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def ends_within(pidfd, timeout):
    """Waits for the process behind the descriptor to end (it becomes readable then)."""
    ready, _, _ = select.select([pidfd], [], [], timeout)
    return bool(ready)


class Driver:
    def __init__(self, core, work, profile):
        env = dict(os.environ, XDG_CONFIG_HOME=work)
        self.proc = subprocess.Popen([sys.executable, DRIVER, core, profile], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.lines = queue.Queue()
        self.output = []
        threading.Thread(target=self._read, daemon=True).start()
        self.core_pid = None
        self.core_fd = None

    def _read(self):
        for line in self.proc.stdout:
            text = line.decode("utf-8", "replace").rstrip("\n")
            self.output.append(text)
            self.lines.put(text)
        self.lines.put(None)

    def expect(self, pattern):
        deadline = time.monotonic() + WAIT
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure("no line matching %r; output: %r" % (pattern, self.output))
            if line is None:
                raise Failure("the driver ended before %r; output: %r" % (pattern,
                                                                          self.output))
            match = re.search(pattern, line)
            if match:
                return match

    def start(self):
        self.core_pid = int(self.expect(r"^run: tessikCore started, pid (\d+)").group(1))
        port = int(self.expect(r"^run: mixed port 127\.0\.0\.1:(\d+)").group(1))
        # Taken while the core surely runs: the port line comes after its answers.
        self.core_fd = os.pidfd_open(self.core_pid)
        return port

    def stop(self):
        """Ends whatever is left, by the PIDs this test started."""
        if self.proc.poll() is None:
            self.proc.kill()
        if self.core_fd is not None and not gone(self.core_pid):
            try:
                signal.pidfd_send_signal(self.core_fd, signal.SIGKILL)
            except OSError:
                pass
        try:
            self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            pass
        if self.core_fd is not None:
            os.close(self.core_fd)


def write_profile(work, port):
    path = os.path.join(work, "profile.yaml")
    with open(path, "w") as f:
        f.write("mixed-port: %d\nmode: rule\nrules:\n  - MATCH,DIRECT\n" % port)
    return path


def case_sigint(core, work):
    # The profile's port is held: the driver picks another one and says which.
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen(1)
    taken = held.getsockname()[1]
    d = Driver(core, work, write_profile(work, taken))
    try:
        port = d.start()
        check(port != taken and port > 0, "a free port instead of the held one: %d" % port)
        with open(os.path.join(work, "velmora", "config.yaml")) as f:
            check("mixed-port: %d" % taken in f.read(), "the profile written as config.yaml")
        d.proc.send_signal(signal.SIGINT)
        try:
            status = d.proc.wait(END_WAIT + WAIT)
        except subprocess.TimeoutExpired:
            raise Failure("the driver did not end after SIGINT")
        check(status == 0, "driver status %d; output %r" % (status, d.output))
        check(ends_within(d.core_fd, END_WAIT), "the core ended with the driver")
    finally:
        d.stop()
        held.close()


def case_example_profile_carries_traffic(core, work):
    # The example profile as the run command applies it: curl through the printed port reaches
    # a local server over the profile's DIRECT rules.
    root = os.path.join(work, "www")
    os.makedirs(root)
    with open(os.path.join(root, "hello.txt"), "w") as f:
        f.write("hello through the core\n")

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=root))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    d = Driver(core, work, os.path.join(HERE, "..", "..", "examples", "profile.yaml"))
    try:
        port = d.start()
        run = subprocess.run(["curl", "-sS", "--max-time", "30", "--noproxy", "", "-x",
                              "http://127.0.0.1:%d" % port,
                              "http://127.0.0.1:%d/hello.txt" % server.server_address[1]],
                             capture_output=True, timeout=WAIT)
        check(run.stdout == b"hello through the core\n",
              "curl through the core: %r %r" % (run.stdout, run.stderr))
    finally:
        d.stop()
        server.shutdown()
        server.server_close()


def case_driver_killed(core, work):
    d = Driver(core, work, write_profile(work, 0))
    try:
        d.start()
        d.proc.kill()
        d.proc.wait(WAIT)
        check(ends_within(d.core_fd, END_WAIT), "the core ends when its app is killed")
    finally:
        d.stop()


CASES = {name[5:]: fn for name, fn in sorted(globals().items()) if name.startswith("case_")}


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    core = os.path.abspath(sys.argv[1])
    failed = 0
    for name in sys.argv[2:] or CASES:
        with tempfile.TemporaryDirectory(prefix="tsk-run-") as work:
            try:
                CASES[name](core, work)
                print("ok   " + name, flush=True)
            except Failure as e:
                failed += 1
                print("FAIL %s: %s" % (name, e), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
