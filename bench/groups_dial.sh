#!/usr/bin/env bash
# A dial through each group kind of 1,000 "direct" members (selector, URL-test within its reuse
# time, fallback, consistent-hashing load balance) against a dial through the chosen member
# directly, to a loopback listener, as ratios of the median and of the best wall time per dial (goal:
# at most 1.02). The benchmarks run in rounds taking turns in random order (Google Benchmark's random
# interleaving), so the machine's load falls on all of them alike; the load is printed.
# usage: bench/groups_dial.sh [build-dir]   (a Release build with bench_groups)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
BENCH="$BUILD/bench/bench_groups"
[ -x "$BENCH" ] || { echo "build $BENCH first (Release)"; exit 1; }
ROUNDS=${GROUPS_DIAL_ROUNDS:-15}
echo "load before: $(uptime | sed 's/.*load average: //')"
"$BENCH" --benchmark_filter='^BM_Dial' --benchmark_repetitions="$ROUNDS" \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5 \
  --benchmark_format=json 2>/dev/null | python3 -c '
import json, statistics, sys
runs = {}
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"].split("/")[0].replace("BM_Dial", "")
    # Each iteration is a batch of 200 dials; times are per iteration, in ns.
    runs.setdefault(name, []).append(b["real_time"] / 200 / 1e3)
# The median, and the best round (the one the load disturbed least).
direct = runs.pop("MemberDirectly")
base, best = statistics.median(direct), min(direct)
print("member directly   median %8.2f us per dial   best %8.2f us" % (base, best))
for name, times in runs.items():
    m, b = statistics.median(times), min(times)
    print("%-17s median %8.2f us per dial   best %8.2f us   %.3fx / %.3fx of the member"
          % (name, m, b, m / base, b / best))
'
echo "load after: $(uptime | sed 's/.*load average: //')"
