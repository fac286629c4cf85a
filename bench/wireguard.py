#!/usr/bin/env python3
"""The "wireguard" adapter against wireguard-go, same run, same veth: namespace S holds a
wireguard-go device (set up with wg) with two peers and an iperf3 server on its tunnel address;
namespace C holds tessikCore (driven like the app does), whose `tunnels` forward reaches that
server through our adapter, and a second wireguard-go device, the reference client. TCP with 1
and 8 streams: iperf3 in C through our forward against iperf3 in C through the reference
device; throughput, ratio (goal: at least 1.0) and the core's CPU seconds per GB.
Prints figures; never fails on them. WG_BENCH_WORKERS sets the adapter's "workers" (sealing
threads; 0, the default, seals on the stack's thread).

  wireguard.py CORE [SECONDS]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core",
                                "tests"))
from fake_app import App, Failure, check  # noqa: E402

TAG = "%d" % (os.getpid() % 100000)
NS_S, NS_C = "tskwgs" + TAG, "tskwgc" + TAG
DEV_S, DEV_C = "wgbs" + TAG, "wgbc" + TAG
PORT = 51820
FORWARD = 15201
MIXED = 17891


def run(argv, timeout=30, check_ok=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check_ok and r.returncode != 0:
        raise Failure("%s: %s" % (" ".join(argv), (r.stdout + r.stderr)[-300:]))
    return r


def wait_for(condition, what, timeout=15):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(what + " did not happen")
        time.sleep(0.05)


def keypair():
    priv = run(["wg", "genkey"]).stdout.strip()
    pub = subprocess.run(["wg", "pubkey"], input=priv, capture_output=True, text=True,
                         check=True).stdout.strip()
    return priv, pub


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, work):
        self.work = work
        self.procs = []
        run(["ip", "netns", "add", NS_S])
        run(["ip", "netns", "add", NS_C])
        run(["ip", "link", "add", "vwgs" + TAG, "netns", NS_S, "type", "veth", "peer", "name",
             "vwgc" + TAG, "netns", NS_C])
        for ns, dev, addr in ((NS_S, "vwgs" + TAG, "192.168.77.1/24"),
                              (NS_C, "vwgc" + TAG, "192.168.77.2/24")):
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
            run(["ip", "-n", ns, "addr", "add", addr, "dev", dev])
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        self.s_priv, self.s_pub = keypair()
        self.core_priv, self.core_pub = keypair()
        self.go_priv, self.go_pub = keypair()
        self.device(NS_S, DEV_S, self.s_priv, "10.77.0.1/24",
                    ["listen-port", str(PORT), "peer", self.core_pub, "allowed-ips",
                     "10.77.0.2/32", "peer", self.go_pub, "allowed-ips", "10.77.0.3/32"])
        self.device(NS_C, DEV_C, self.go_priv, "10.77.0.3/24",
                    ["peer", self.s_pub, "endpoint", "192.168.77.1:%d" % PORT, "allowed-ips",
                     "10.77.0.1/32"])
        self.start(NS_S, ["iperf3", "-s", "-B", "10.77.0.1"])
        wait_for(lambda: "10.77.0.1:5201" in run(["ip", "netns", "exec", NS_S, "ss", "-Hltn"])
                 .stdout, "iperf3 listening")

    def start(self, ns, argv, env=None):
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=env, start_new_session=True)
        self.procs.append(proc)
        return proc

    def device(self, ns, dev, priv, addr, wg_args):
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
        self.start(ns, ["wireguard-go", "-f", dev], env=env)
        wait_for(lambda: run(["ip", "-n", ns, "link", "show", dev], check_ok=False)
                 .returncode == 0, "wireguard-go's device")
        key = os.path.join(self.work, dev + ".key")
        with open(key, "w") as f:
            f.write(priv + "\n")
        run(["ip", "netns", "exec", ns, "wg", "set", dev, "private-key", key, *wg_args])
        run(["ip", "-n", ns, "addr", "add", addr, "dev", dev])
        run(["ip", "-n", ns, "link", "set", dev, "mtu", "1420", "up"])

    def core(self, program):
        wrapper = os.path.join(self.work, "core-in-c.sh")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec ip netns exec %s %s "$@"\n' % (NS_C, program))
        os.chmod(wrapper, 0o755)
        app = App(wrapper, self.work, unix_path=os.path.join(self.work, "app.sock"))
        app.init()
        profile = ("mixed-port: %d\nlog-level: warning\nproxies:\n"
                   "  - {name: wg, type: wireguard, server: 192.168.77.1, port: %d,\n"
                   "     ip: 10.77.0.2, workers: %d, private-key: \"%s\", public-key: \"%s\",\n"
                   "     udp: true}\n"
                   "tunnels:\n  - tcp,127.0.0.1:%d,10.77.0.1:5201,wg\n"
                   "rules:\n  - MATCH,DIRECT\n"
                   % (MIXED, PORT, int(os.environ.get("WG_BENCH_WORKERS", "0")), self.core_priv,
                      self.s_pub, FORWARD))
        with open(os.path.join(app.home, "config.yaml"), "w") as f:
            f.write(profile)
        check(app.call("setupConfig", json.dumps({})) == "", "setupConfig")
        check(app.call("startListener") is True, "startListener")
        return app

    def iperf(self, args, seconds):
        """iperf3 in C for `seconds`, or for the "-n" amount that `args` gives (seconds 0)."""
        limit = ["-t", str(seconds)] if seconds else []
        r = run(["ip", "netns", "exec", NS_C, "iperf3", "-J", *limit, *args],
                timeout=seconds + 60, check_ok=False)
        try:
            end = json.loads(r.stdout)["end"]["sum_received"]
        except (ValueError, KeyError):
            raise Failure("iperf3: " + (r.stdout + r.stderr)[-300:])
        return end["bits_per_second"], end["bytes"]

    def close(self):
        for proc in self.procs:
            try:
                os.killpg(proc.pid, 9)
            except ProcessLookupError:
                pass
            proc.wait(timeout=15)
        for ns in (NS_S, NS_C):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=15)


def main(argv):
    if len(argv) < 2 or os.geteuid() != 0:
        print("wireguard.py: needs root and CORE; skipped")
        return 0
    for tool in ("wireguard-go", "wg", "iperf3"):
        if shutil.which(tool) is None:
            print("wireguard.py: %s missing, skipped" % tool)
            return 0
    seconds = int(argv[2]) if len(argv) > 2 else 4
    work = os.path.realpath(tempfile.mkdtemp(prefix="tsk-wgbench-"))
    os.chmod(work, 0o755)
    bench = app = None
    try:
        bench = Bench(work)
        app = bench.core(argv[1])
        # The first handshake of each client before anything is measured.
        bench.iperf(["-c", "127.0.0.1", "-p", str(FORWARD), "-n", "1M"], 0)
        bench.iperf(["-c", "10.77.0.1", "-B", "10.77.0.3", "-n", "1M"], 0)
        for streams in (1, 8):
            before = cpu_seconds(app.core.pid)
            ours, ours_bytes = bench.iperf(["-c", "127.0.0.1", "-p", str(FORWARD), "-P",
                                            str(streams)], seconds)
            cpu = cpu_seconds(app.core.pid) - before
            ref, _ = bench.iperf(["-c", "10.77.0.1", "-B", "10.77.0.3", "-P", str(streams)],
                                 seconds)
            print("tcp %dx: adapter %.2f Gbit/s (core %.2f CPU s/GB), wireguard-go %.2f Gbit/s, "
                  "ratio %.2f" % (streams, ours / 1e9, cpu / max(ours_bytes / 1e9, 1e-9),
                                  ref / 1e9, ours / ref if ref else 0), flush=True)
    except (Failure, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
        print("wireguard.py: stopped:", e)
    finally:
        if app:
            app.close()
        if bench:
            bench.close()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
