#!/usr/bin/env python3
"""New connections at a fixed rate through tessikCore's mixed port while POST /upgrade/geo
replaces the geo databases, for the geo update benchmark.

  geo_update_probe.py MIXED_PORT CONTROLLER_PORT SECRET TARGET_URL RATE BEFORE_S AFTER_S CORE_PID

Each connection sends one plain HTTP proxy request with "Connection: close" and reads the
answer. For BEFORE_S seconds the probe only measures; then it starts the update and goes on
until the update has answered and AFTER_S more seconds have passed. Prints one line:
  before_p99_ms= during_p99_ms= max_gap_ms= update_ms= update_status= rss_base_kib= rss_peak_kib=
  errors= sent=
"""
import asyncio
import http.client
import sys
import threading
import time

mixed, ctl, secret, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
rate, before_s, after_s, core_pid = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7]), sys.argv[8]
host = url.split("/")[2]
request = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (url, host)).encode()


def rss():
    with open("/proc/%s/status" % core_pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


results = []  # (start, end, ok)


async def one():
    start = time.monotonic()
    ok = False
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", mixed), 5)
        writer.write(request)
        data = await asyncio.wait_for(reader.read(), 5)
        ok = data.startswith(b"HTTP/1.1 200")
        writer.close()
    except (OSError, asyncio.TimeoutError):
        pass
    results.append((start, time.monotonic(), ok))


def update(state):
    conn = http.client.HTTPConnection("127.0.0.1", ctl, timeout=300)
    t0 = time.monotonic()
    conn.request("POST", "/upgrade/geo", headers={"Authorization": "Bearer " + secret})
    response = conn.getresponse()
    state["status"] = response.status
    state["body"] = response.read().decode(errors="replace").strip()
    state["window"] = (t0, time.monotonic())


async def main():
    state = {}
    base = rss()
    peak = base
    tasks = set()
    t_start = time.monotonic()
    updater = None
    sent = 0
    interval = 1.0 / rate
    next_at = t_start
    stop_at = None
    while True:
        now = time.monotonic()
        if updater is None and now - t_start >= before_s:
            updater = threading.Thread(target=update, args=(state,))
            updater.start()
        if updater is not None and "window" in state and stop_at is None:
            stop_at = state["window"][1] + after_s
        if stop_at is not None and now >= stop_at:
            break
        if now - t_start > before_s + 300:
            break
        while next_at <= now:
            t = asyncio.ensure_future(one())
            tasks.add(t)
            t.add_done_callback(tasks.discard)
            sent += 1
            next_at += interval
        if sent % 20 == 0:
            peak = max(peak, rss())
        await asyncio.sleep(max(0.0, next_at - time.monotonic()))
    await asyncio.gather(*tasks)
    updater.join()
    t0, t1 = state["window"]
    lat = lambda rows: sorted((e - s) * 1000 for s, e, ok in rows if ok)
    # The first second warms the core's caches and the probe's own start up.
    before = lat([r for r in results if t_start + 1.0 <= r[0] and r[1] < t0])
    during = lat([r for r in results if r[0] >= t0 and r[1] <= t1 + 1.0])
    p99 = lambda v: v[min(len(v) - 1, int(len(v) * 0.99))] if v else float("nan")
    ends = sorted(e for s, e, ok in results if ok and t0 - 0.5 <= e <= t1 + 0.5)
    gap = max((b - a for a, b in zip(ends, ends[1:])), default=float("nan")) * 1000
    print("before_p99_ms=%.2f during_p99_ms=%.2f max_gap_ms=%.1f update_ms=%.0f update_status=%d "
          "rss_base_kib=%d rss_peak_kib=%d errors=%d sent=%d"
          % (p99(before), p99(during), gap, (t1 - t0) * 1000, state["status"], base, peak,
             sum(1 for r in results if not r[2]), sent))
    if state["status"] != 204:
        print("update answered: %s" % state.get("body", ""))


asyncio.run(main())
