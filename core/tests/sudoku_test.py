#!/usr/bin/env python3
"""Sudoku through two cores under load: one tessikCore serves "sudoku" listeners on two of the
machine's CPUs (taskset), another forwards wrk's 200 connections to nginx-light through its
"sudoku" nodes. Each of 200 plain connections picks one of three custom tables at random; 200
more ride one multiplexed tunnel in "stream" mode, where the server sees the one pull and at
most one push at a time (it answers one request per TCP connection). No request may fail.

  sudoku_test.py CORE [CASE...]

Every peer listens on a free port of 127.0.0.1, is tracked by its PID and stopped by it; every
wait is bounded and waits for the event itself.
"""

import os
import re
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_app import App, Failure, check, free_ports, run_cases  # noqa: E402
from traffic_test import Peers, listening, program, setup, start_origin, wait_for  # noqa: E402

KEY = "sudoku load key"
TABLES = '["xpxvvpvv", "vxpvxvvp", "ppvvxxvv"]'


def pinned(core, work):
    """A launcher that runs the core on the first two CPUs this process may use (the PID the
    app sees is the core's own: the launcher execs it)."""
    cpus = sorted(os.sched_getaffinity(0))[:2]
    path = os.path.join(work, "pinned-core")
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec %s -c %s %s "$@"\n'
                % (program("taskset"), ",".join(map(str, cpus)), core))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def start_core(core, work, name, profile):
    app_work = os.path.join(work, name)
    os.makedirs(app_work)
    app = App(core, app_work)
    app.init()
    check(setup(app, profile) == "", "setupConfig of the %s core" % name)
    check(app.call("startListener") is True, "startListener of the %s core" % name)
    return app


def wrk(port, seconds):
    """wrk's summary for 200 connections to the forward on `port`."""
    run = subprocess.run([program("wrk"), "-t", "4", "-c", "200", "-d", "%ds" % seconds,
                          "--timeout", "10s", "http://127.0.0.1:%d/ok.txt" % port],
                         capture_output=True, timeout=seconds + 60)
    out = run.stdout.decode(errors="replace")
    check(run.returncode == 0, "wrk failed: %s %s" % (out, run.stderr.decode(errors="replace")))
    check("Socket errors" not in out, "wrk saw socket errors:\n" + out)
    check("Non-2xx" not in out, "wrk saw failed requests:\n" + out)
    done = re.search(r"(\d+) requests in", out)
    check(done and int(done.group(1)) >= 200, "wrk finished too few requests:\n" + out)
    return out


def established(port):
    """The established TCP connections to 127.0.0.1:port."""
    run = subprocess.run([program("ss"), "-Htn", "state", "established", "dst",
                          "127.0.0.1:%d" % port], capture_output=True, timeout=10)
    return len([line for line in run.stdout.decode().splitlines() if line.strip()])


def case_two_hundred_clients_through_two_cores(core, work):
    peers = Peers(work)
    apps = []
    try:
        origin_port, = free_ports(1)
        start_origin(peers, work, origin_port, ["127.0.0.1"])
        tables_port, stream_port, server_mixed, client_mixed, tables_fwd, stream_fwd = \
            free_ports(6)
        server = start_core(pinned(core, work), work, "server", (
            "mixed-port: %d\nlog-level: warning\nlisteners:\n"
            "  - {name: sd-tables, type: sudoku, listen: 127.0.0.1, port: %d, key: \"%s\","
            " custom-tables: %s}\n"
            "  - {name: sd-stream, type: sudoku, listen: 127.0.0.1, port: %d, key: \"%s\","
            " http-mask-mode: stream}\n"
            "rules:\n  - MATCH,DIRECT\n") % (server_mixed, tables_port, KEY, TABLES,
                                             stream_port, KEY))
        apps.append(server)
        wait_for(lambda: listening(tables_port) and listening(stream_port),
                 "the sudoku listeners")
        client = start_core(core, work, "client", (
            "mixed-port: %d\nlog-level: warning\nproxies:\n"
            "  - {name: tables, type: sudoku, server: 127.0.0.1, port: %d, key: \"%s\","
            " custom-tables: %s}\n"
            "  - {name: stream, type: sudoku, server: 127.0.0.1, port: %d, key: \"%s\","
            " http-mask-mode: stream, http-mask-multiplex: \"on\"}\n"
            "tunnels:\n"
            "  - tcp,127.0.0.1:%d,127.0.0.1:%d,tables\n"
            "  - tcp,127.0.0.1:%d,127.0.0.1:%d,stream\n"
            "rules:\n  - MATCH,DIRECT\n") % (client_mixed, tables_port, KEY, TABLES,
                                             stream_port, KEY, tables_fwd, origin_port,
                                             stream_fwd, origin_port))
        apps.append(client)
        wait_for(lambda: listening(tables_fwd) and listening(stream_fwd), "the forwards")

        # 200 Sudoku connections, each on a table of its own choosing.
        wrk(tables_fwd, 3)

        # One multiplexed tunnel: the connections the server holds are counted while wrk runs.
        most = [0]
        stop = threading.Event()

        def watch():
            while not stop.wait(0.2):
                most[0] = max(most[0], established(stream_port))
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            wrk(stream_fwd, 10)
        finally:
            stop.set()
            watcher.join(30)
        check(1 <= most[0] <= 2, "the stream tunnel held %d connections to the server" % most[0])
    except Failure as e:
        raise Failure("%s\n%s" % (e, "\n".join(
            "--- %s core (%s):\n%s" % (who, app.core.state(),
                                       app.core.stdout()[-3000:] + app.core.stderr()[-2000:])
            for who, app in zip(("server", "client"), apps))))
    finally:
        for app in apps:
            app.close()
        peers.stop_all()


CASES = {
    "two_hundred_clients_through_two_cores": case_two_hundred_clients_through_two_cores,
}

if __name__ == "__main__":
    sys.exit(run_cases(__doc__, CASES, sys.argv))
