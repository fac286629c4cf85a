#!/usr/bin/env bash
# The app's cold start of the proxy against the core's developer driver (scripts/run_core.py),
# same Release core and profile, rounds in turn: the example profile and 5,000 proxies in four
# groups. Also the event loop's lateness while the app starts, and the app's memory growth for
# the 5,000-proxy "getProxies" reply against python3's json.loads of the same text.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/common.bash
build=${BUILD_DIR:-build-release}
tool="$build/app/app_core_start_bench"
core="$build/core/tessikCore"
rounds=${ROUNDS:-7}
for t in "$tool" "$core"; do
  [ -x "$t" ] || { echo "app_core_start: $t not built, skipped"; exit 0; }
done
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -p "$work/www"
echo ok >"$work/www/tiny.txt"
python3 tests/interop/peers.py http "$work/www" >"$work/origin.out" 2>/dev/null &
pids+=($!)
origin=$(first_line "$work/origin.out")
# The same profiles for both sides, without their own port: each side picks a free one. Loopback
# goes direct, so the first byte never leaves the host.
app_geo_data "$work/geo"
export TESSIK_BENCH_GEO="$work/geo"
grep -v '^mixed-port:' examples/profile.yaml >"$work/example.yaml"
python3 bench/lib/gen_groups.py 5000 1 "$work/groups.yaml" "$work/groups.json"
sed -i 's/^rules:$/rules:\n  - IP-CIDR,127.0.0.0\/8,DIRECT,no-resolve/' "$work/groups.yaml"
echo "load: $(uptime | sed 's/.*load average: //')"
echo "== example profile"
QT_QPA_PLATFORM=offscreen "$tool" "$core" "$work/example.yaml" "$origin" "$rounds" \
  scripts/run_core.py -
echo "== 5,000 proxies in 4 groups"
QT_QPA_PLATFORM=offscreen "$tool" "$core" "$work/groups.yaml" "$origin" "$rounds" \
  scripts/run_core.py "$work/reply.json"
python3 - "$work/reply.json" <<'PY'
import json, sys
def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
text = open(sys.argv[1]).read()
before = rss()
value = json.loads(text)
print("python3 json.loads rss growth for the same reply: %d KiB (%d bytes of text)"
      % (rss() - before, len(text)))
PY
echo "load: $(uptime | sed 's/.*load average: //')"
