#!/usr/bin/env python3
"""TUN mode against the mixed port, same core, same run: tessikCore in namespace A (the one of
core/tests/tun_test.py) with a profile whose rule is MATCH,DIRECT, an iperf3 server in B behind
the veth. Per stack:
  - with and without "gso" (the device's offload);
  - TCP, 1 and 8 streams, A to B: socks_bench (bench/tools) straight through the TUN against
    the same client through the mixed port, both to one discarding sink in B (socks_bench
    sink), the SOCKS path DIRECT out of the veth; throughput and the core's CPU seconds per
    GB. Beside them iperf3 through the TUN (a single-threaded sender: with 8 streams its own
    thread sets the pace);
  - TCP down, 1 and 8 streams, B to A: the same clients reading from a source in B that sends
    without end (socks_bench source), through the TUN against through the mixed port;
  - UDP: udp_flood (bench/tools) with 1200-byte datagrams as fast as they go, A to B,
    straight through the TUN against the same client through the mixed port's SOCKS5 UDP
    relay: packets per second delivered and loss. Beside them iperf3 -u -b 0 -l 1200 through
    the TUN;
  - 2,000 TCP flows held through the TUN: the core's VmRSS per flow.
Prints figures; never fails on them.

  tun.py CORE SOCKS_BENCH UDP_FLOOD [SECONDS]

TUN_BENCH_CASES (blank-separated, e.g. "system+gso gvisor+gso") picks the cases, TUN_BENCH_ROWS
(of "tcp down udp held") the rows; TUN_BENCH_PERF
names a folder where `perf record -g` of the core goes for each case's TCP rows and its UDP
row through the TUN (TUN_BENCH_PERF_EVENTS: those events in place of the cycles' call graphs);
TUN_BENCH_SYSCALLS prints the core's system calls per GB of each TCP run ("detail": per call
and kind of thread).
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core",
                                "tests"))
import tun_test as t  # noqa: E402
from fake_app import Failure  # noqa: E402

MIXED = 17890
SINK = ("192.0.2.2", 5202)
SOURCE = ("192.0.2.2", 5204)
UDP_SINK = "192.0.2.2:5203"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def core_pid(c):
    return c.app.core.pid


def iperf(args, seconds):
    r = t.in_a(["iperf3", "-J", "-t", str(seconds), *args], timeout=seconds + 30,
               check_ok=False)
    try:
        return json.loads(r.stdout)
    except ValueError:
        raise Failure("iperf3: " + (r.stdout + r.stderr)[-300:])


def measured(c, run):
    """Runs `run`, returning its result and the core's CPU seconds meanwhile."""
    before = cpu_seconds(core_pid(c))
    result = run()
    return result, cpu_seconds(core_pid(c)) - before


def tcp_iperf(c, streams, seconds):
    out = iperf(["-c", "192.0.2.2", "-P", str(streams)], seconds)
    return out["end"]["sum_received"]["bits_per_second"]


def start_syscall_count(c):
    """With TUN_BENCH_SYSCALLS set, counts the core's system calls until stop_syscall_count:
    their sum by perf stat, or with "detail" each call per kind of thread by perf trace (which
    slows the run)."""
    mode = os.environ.get("TUN_BENCH_SYSCALLS")
    if not mode:
        return None
    if mode == "detail":
        fd, out = __import__("tempfile").mkstemp(prefix="tsk-tuntrace-")
        os.close(fd)
        return (subprocess.Popen(["perf", "trace", "-s", "-o", out, "-p",
                                  str(core_pid(c))], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL), out)
    return (subprocess.Popen(["perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-p",
                              str(core_pid(c))], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True), None)


def trace_summary(path):
    """perf trace's summary as {thread kind: {system call: calls}}, threads named alike (the
    numbers of "tun-read-3" dropped) summed."""
    kinds, kind = {}, None
    with open(path) as f:
        for line in f:
            words = line.split()
            # " tun-read-3 (1234), 5678 events, 12.3%" opens a thread's table.
            if len(words) >= 4 and words[1].startswith("(") and words[3] == "events,":
                kind = words[0].rstrip("-0123456789") or words[0]
                kinds.setdefault(kind, {})
            elif kind and len(words) >= 2 and words[1].isdigit() and words[0] != "syscall":
                kinds[kind][words[0]] = kinds[kind].get(words[0], 0) + int(words[1])
    return kinds


def stop_syscall_count(counter, nbytes, label):
    if counter is None:
        return
    proc, out = counter
    proc.send_signal(2)
    _, err = proc.communicate(timeout=60)
    gb = max(nbytes / 1e9, 1e-9)
    if out is None:
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and "raw_syscalls" in fields[2] and fields[0].isdigit():
                print("%-10s   %s: %.0f system calls of the core per GB" %
                      ("", label, int(fields[0]) / gb), flush=True)
        return
    try:
        for kind, calls in sorted(trace_summary(out).items()):
            top = sorted(calls.items(), key=lambda kv: -kv[1])[:6]
            if sum(calls.values()) / gb >= 100:
                print("%-10s   %s, %s: %s per GB" % ("", label, kind, ", ".join(
                    "%s %.0f" % (name, n / gb) for name, n in top)), flush=True)
    finally:
        os.unlink(out)


def tcp_stream(c, socks_bench, proxy, streams, seconds, up=True):
    """socks_bench's streams up to the sink in B or down from the source there, by `proxy`
    ("direct": through the TUN)."""
    counter = start_syscall_count(c)
    def run():
        r = t.in_a([socks_bench, "stream", proxy, str(streams), str(seconds),
                    "up" if up else "down", "%s:%d" % (SINK if up else SOURCE)],
                   timeout=seconds + 30)
        kv = dict(x.split("=") for x in r.stdout.split() if "=" in x)
        return float(kv["bps"]), int(kv["bytes"])
    (bps, nbytes), cpu = measured(c, run)
    stop_syscall_count(counter, nbytes, "%s %dx %s" % ("tun" if proxy == "direct" else "socks",
                                                     streams, "up" if up else "down"))
    return bps, cpu / max(nbytes / 1e9, 1e-9)


def udp(args, seconds):
    out = iperf(["-u", "-b", "0", "-l", "1200", *args], seconds)
    s = out["end"]["sum"]
    return s["packets"] / s["seconds"] * (1 - s["lost_percent"] / 100), s["lost_percent"]


def start_udp_sink(net, flood):
    """udp_flood's counting server in B, stopped with the network's other peers."""
    proc = subprocess.Popen(["ip", "netns", "exec", t.NS_B, flood, "serve", UDP_SINK],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    net.procs.append(proc)
    if proc.stdout.readline().strip() != "ready":
        raise Failure("udp_flood serve did not start")


def udp_flood(c, flood, socks, seconds):
    """udp_flood's datagrams up to the counting server in B: through the TUN, or with `socks`
    through the mixed port's UDP relay. Delivered packets per second, loss and the core's CPU
    seconds per million packets."""
    relay = ["-S", "127.0.0.1:%d,%s" % (MIXED, UDP_SINK)] if socks else [UDP_SINK]
    def run():
        r = t.in_a([flood, "send", "-t", str(seconds), "-l", "1200", *relay],
                   timeout=seconds + 30)
        return dict(x.split("=") for x in r.stdout.split() if "=" in x)
    kv, cpu = measured(c, run)
    pps = float(kv["pps"])
    return pps, float(kv["loss"]), cpu / max(pps * seconds / 1e6, 1e-9)


def start_perf(c, label, streams):
    folder = os.environ.get("TUN_BENCH_PERF")
    if not folder:
        return None
    out = os.path.join(folder, "%s-%d.data" % (label, streams))
    events = [a for e in os.environ.get("TUN_BENCH_PERF_EVENTS", "").split() for a in ("-e", e)]
    return subprocess.Popen(["perf", "record", "-q", *(events or ["-g"]), "-o", out, "-p",
                             str(core_pid(c))], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def stop_perf(perf):
    if perf is not None:
        perf.send_signal(2)
        perf.wait(timeout=60)


def udp_rows(c, flood, label, seconds):
    perf = start_perf(c, label + "-udp", 1)
    pps, loss, cpu = udp_flood(c, flood, False, seconds)
    stop_perf(perf)
    spps, sloss, scpu = udp_flood(c, flood, True, seconds)
    ipps, iloss = udp(["-c", "192.0.2.2"], seconds)
    print("%-10s udp: tun %.0f pkt/s (loss %.2f%%, %.2f CPU s/Mpkt), socks %.0f pkt/s (loss "
          "%.2f%%, %.2f CPU s/Mpkt), ratio %.2f; iperf3 through the tun %.0f pkt/s (loss "
          "%.2f%%)" % (label, pps, loss, cpu, spps, sloss, scpu, pps / max(spps, 1), ipps,
                       iloss), flush=True)


HOLD = r"""
import resource, socket, sys
n = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
conns = [socket.create_connection(("192.0.2.2", 80), timeout=10) for _ in range(n)]
print("ready", len(conns), flush=True)
sys.stdin.read()
"""


def held_rss(c, count):
    pid = core_pid(c)
    before = rss_kib(pid)
    hold = subprocess.Popen(["ip", "netns", "exec", t.NS_A, sys.executable, "-c", HOLD,
                             str(count)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = hold.stdout.readline()
        if not line.startswith("ready"):
            raise Failure("hold: " + line)
        time.sleep(1)  # let the relays settle before reading the resident size
        return (rss_kib(pid) - before) / count
    finally:
        hold.stdin.close()
        hold.wait(timeout=60)


def main(argv):
    if len(argv) < 4 or os.geteuid() != 0:
        print("tun.py: needs root, CORE, SOCKS_BENCH and UDP_FLOOD; skipped")
        return 0
    core, socks_bench, flood = argv[1], os.path.realpath(argv[2]), os.path.realpath(argv[3])
    seconds = int(argv[4]) if len(argv) > 4 else 4
    work = os.path.realpath(__import__("tempfile").mkdtemp(prefix="tsk-tunbench-"))
    os.chmod(work, 0o755)
    net = None
    try:
        net = t.Network(work)
        net.start("iperf3", ["iperf3", "-s", "-B", "192.0.2.2"], ("192.0.2.2", 5201))
        net.start("sink", [socks_bench, "sink", "%s:%d" % SINK], SINK)
        net.start("source", [socks_bench, "source", "%s:%d" % SOURCE], SOURCE)
        start_udp_sink(net, flood)
        # nginx must hold 2,000 idle connections.
        wanted = os.environ.get("TUN_BENCH_CASES", "").split()
        rows = os.environ.get("TUN_BENCH_ROWS", "tcp down udp held").split()
        for stack, gso in (("system", False), ("system", True), ("gvisor", False),
                           ("gvisor", True), ("mixed", True)):
            if wanted and stack + ("+gso" if gso else "") not in wanted:
                continue
            case = os.path.join(work, stack + ("-gso" if gso else ""))
            os.makedirs(case)
            c = t.Core(net, core, case, stack=stack, rule="MATCH,DIRECT", mixed=MIXED,
                       tun="  gso: true" if gso else "")
            label = stack + ("+gso" if gso else "")
            try:
                if c.start() is not True:
                    raise Failure("startListener")
                for streams in (1, 8) if "tcp" in rows else ():
                    perf = start_perf(c, label, streams)
                    tun_bps, tun_cpu = tcp_stream(c, socks_bench, "direct", streams, seconds)
                    stop_perf(perf)
                    socks_bps, socks_cpu = tcp_stream(c, socks_bench, "127.0.0.1:%d" % MIXED,
                                                      streams, seconds)
                    iperf_bps = tcp_iperf(c, streams, seconds)
                    print("%-10s tcp %dx: tun %.2f Gbit/s (%.2f CPU s/GB), socks %.2f Gbit/s "
                          "(%.2f CPU s/GB), ratio %.2f; iperf3 through the tun %.2f Gbit/s" %
                          (label, streams, tun_bps / 1e9, tun_cpu, socks_bps / 1e9, socks_cpu,
                           tun_bps / socks_bps, iperf_bps / 1e9), flush=True)
                for streams in (1, 8) if "down" in rows else ():
                    perf = start_perf(c, label + "-down", streams)
                    tun_bps, tun_cpu = tcp_stream(c, socks_bench, "direct", streams, seconds,
                                                  up=False)
                    stop_perf(perf)
                    socks_bps, socks_cpu = tcp_stream(c, socks_bench, "127.0.0.1:%d" % MIXED,
                                                      streams, seconds, up=False)
                    print("%-10s tcp %dx down: tun %.2f Gbit/s (%.2f CPU s/GB), socks %.2f "
                          "Gbit/s (%.2f CPU s/GB), ratio %.2f" %
                          (label, streams, tun_bps / 1e9, tun_cpu, socks_bps / 1e9, socks_cpu,
                           tun_bps / socks_bps), flush=True)
                if "udp" in rows:
                    udp_rows(c, flood, label, seconds)
                if "held" in rows and not gso and stack in ("system", "gvisor"):
                    print("%-10s held: %.1f KiB of core RSS per TCP flow (2,000 flows)" %
                          (label, held_rss(c, 2000)), flush=True)
            finally:
                c.close()
    except (Failure, OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
        print("tun.py: stopped:", e)
    finally:
        if net:
            net.close()
        __import__("shutil").rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
