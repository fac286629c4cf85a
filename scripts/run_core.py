#!/usr/bin/env python3
"""Plays the app for tessikCore until the app exists: listens on 127.0.0.1, starts the core with
that port, initialises it with the engine's default home directory, writes the profile there as
config.yaml, applies it, opens the listeners and prints the mixed port. The core's log stays on
the terminal.

  run_core.py CORE [PROFILE]

Ctrl-C (or SIGTERM): stopListener, the channel is closed (which ends the core), SIGTERM to the
core after 5 s, exit 0. When this driver is killed outright, the core sees the channel end and
exits by itself.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading

ANSWER_WAIT = 60
STOP_WAIT = 5
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PROFILE = os.path.join(HERE, "..", "examples", "profile.yaml")


class Channel:
    """One line of JSON per action; a reader thread sorts answers by id and drops pushed
    messages (the core drops them itself once the app stops reading, but reading keeps the
    answers flowing)."""

    def __init__(self, conn):
        self.conn = conn
        self.answers = {}
        self.cond = threading.Condition()
        self.closed = False
        self.ids = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buffer = b""
        try:
            while True:
                chunk = self.conn.recv(1 << 16)
                if not chunk:
                    break
                buffer += chunk
                while b"\n" in buffer:
                    line, buffer = buffer.split(b"\n", 1)
                    try:
                        obj = json.loads(line)
                    except ValueError:
                        continue
                    if obj.get("id"):
                        with self.cond:
                            self.answers[obj["id"]] = obj
                            self.cond.notify_all()
        except OSError:
            pass
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def call(self, method, data=None):
        self.ids += 1
        id = "run%d" % self.ids
        line = json.dumps({"id": id, "method": method, "data": data}) + "\n"
        self.conn.sendall(line.encode())
        with self.cond:
            ok = self.cond.wait_for(lambda: id in self.answers or self.closed, ANSWER_WAIT)
            if id in self.answers:
                return self.answers.pop(id)["data"]
        raise RuntimeError("no answer to %s (%s)" % (method, "channel closed" if ok else
                                                       "timed out"))

    def close(self):
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()


def default_home():
    base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "velmora")


def port_is_free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def install_profile(home, profile):
    """Writes the profile as config.yaml; a different file already there is kept beside it."""
    os.makedirs(home, exist_ok=True)
    target = os.path.join(home, "config.yaml")
    with open(profile, "rb") as f:
        content = f.read()
    if os.path.exists(target):
        with open(target, "rb") as f:
            if f.read() != content:
                backup = target + ".before-run"
                shutil.copy2(target, backup)
                print("run: the earlier config.yaml is kept as %s" % backup, flush=True)
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(content)
    os.replace(tmp, target)
    return content.decode("utf-8", "replace")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    core = sys.argv[1]
    profile = sys.argv[2] if len(sys.argv) > 2 else DEFAULT_PROFILE

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(ANSWER_WAIT)
    # Its own session: Ctrl-C reaches this driver only, which then stops the core in order.
    proc = subprocess.Popen([core, str(server.getsockname()[1])], start_new_session=True,
                            close_fds=True)
    print("run: tessikCore started, pid %d" % proc.pid, flush=True)
    channel = None
    try:
        conn, _ = server.accept()
        server.close()
        channel = Channel(conn)
        home = default_home()
        if channel.call("initKorvex", json.dumps({"home-dir": home, "version": 0})) is not True:
            raise RuntimeError("initKorvex failed")
        text = install_profile(home, profile)
        answer = channel.call("setupConfig", json.dumps({}))
        if answer:
            raise RuntimeError("setupConfig: %s" % answer)
        match = re.search(r"^mixed-port:\s*(\d+)\s*$", text, re.M)
        port = int(match.group(1)) if match else 0
        if port == 0 or not port_is_free(port):
            port = free_port()
            answer = channel.call("updateConfig", json.dumps({"mixed-port": port}))
            if answer:
                raise RuntimeError("updateConfig: %s" % answer)
        if channel.call("startListener") is not True:
            raise RuntimeError("startListener failed")
        print("run: mixed port 127.0.0.1:%d (home %s)" % (port, home), flush=True)
        print("run: try  curl -x http://127.0.0.1:%d https://example.com/" % port, flush=True)
        print("run: Ctrl-C stops the core", flush=True)
        while not stop.is_set() and proc.poll() is None and not channel.closed:
            stop.wait(0.5)
        if not stop.is_set():
            raise RuntimeError("tessikCore ended by itself")
        try:
            channel.call("stopListener")
        except (OSError, RuntimeError):
            pass
    except (OSError, RuntimeError, socket.timeout) as e:
        print("run: %s" % e, file=sys.stderr, flush=True)
        status = 1
    else:
        status = 0
    finally:
        if channel:
            channel.close()
        try:
            proc.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return status


if __name__ == "__main__":
    sys.exit(main())
