#!/usr/bin/python3
"""Stands where the app looks for tessikCore and records what the app asks of the core: dials the
app at the port it was given (so the app sees its own child on the socket), listens on a port
of its own, starts the real core (TESSIK_REAL_CORE) with the same leading arguments and that
port, and relays both ways. Every line the app sends with a "method" is appended to
TESSIK_TEE_LOG as {"method", "data", "at"} (monotonic seconds). Ends when either side does.

  core_tee.py [LEADING ARGS...] PORT
"""
import json
import os
import socket
import subprocess
import sys
import threading
import time


def pump(src, dst, record):
    buffer = b""
    try:
        while True:
            chunk = src.recv(1 << 16)
            if not chunk:
                break
            dst.sendall(chunk)
            if record is None:
                continue
            buffer += chunk
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                try:
                    obj = json.loads(line)
                except ValueError:
                    continue
                if isinstance(obj, dict) and obj.get("method"):
                    record(obj)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main(argv):
    leading, app_port = argv[1:-1], int(argv[-1])
    log_path = os.environ["TESSIK_TEE_LOG"]
    lock = threading.Lock()

    def record(obj):
        entry = {"method": obj["method"], "data": obj.get("data"), "at": time.monotonic()}
        with lock, open(log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")

    app = socket.create_connection(("127.0.0.1", app_port))
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    core = subprocess.Popen([os.environ["TESSIK_REAL_CORE"], *leading,
                             str(server.getsockname()[1])])
    server.settimeout(60)
    try:
        peer, _ = server.accept()
    except OSError:
        core.kill()
        return 1
    server.close()
    up = threading.Thread(target=pump, args=(app, peer, record), daemon=True)
    up.start()
    pump(peer, app, None)
    up.join(5)
    try:
        core.wait(10)
    except subprocess.TimeoutExpired:
        core.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
