#!/usr/bin/env bash
# Memory per proxy held in groups: a profile of N Shadowsocks proxies that a selector, a URL-test,
# a fallback and a load-balance group all hold, parsed into the running configuration by the
# engine (`config_parse`, resident memory while it holds the result), against v2ray running a
# configuration of N shadowsocks outbounds that four balancers select (its resident memory once
# it listens). Growth from N=0 divided by N is the memory per proxy; the figure is our KiB per
# proxy as a ratio of v2ray's (goal: at most 1.0). Rounds take turns between the two; the lowest
# reading of each is kept.
# usage: bench/group_memory.sh [build-dir]   (a Release build with the tools: config_parse)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
BUILD=${1:-build-release}
TOOL="$BUILD/bench/config_parse"
[ -x "$TOOL" ] || { echo "build $TOOL first (Release)"; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }
COUNTS=(${GROUP_MEMORY_COUNTS:-0 2000 10000})
ROUNDS=${GROUP_MEMORY_ROUNDS:-3}
echo "load: $(uptime | sed 's/.*load average: //')"

ours() {
  "$TOOL" "$WORK/p$1.yaml" | awk '/^retained_rss_kib/ {print $2}'
}
theirs() {
  local port=$2 pid rss
  v2ray -config "$WORK/v$1.json" >"$WORK/v2ray.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  wait_accepting "$port"
  rss=$(rss_kib "$pid")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$rss"
}

declare -A OURS THEIRS
for n in "${COUNTS[@]}"; do
  port=$(free_port)
  python3 bench/lib/gen_groups.py "$n" "$port" "$WORK/p$n.yaml" "$WORK/v$n.json"
  for _ in $(seq 1 "$ROUNDS"); do
    o=$(ours "$n")
    t=$(theirs "$n" "$port")
    [ -z "${OURS[$n]:-}" ] || [ "$o" -lt "${OURS[$n]}" ] && OURS[$n]=$o
    [ -z "${THEIRS[$n]:-}" ] || [ "$t" -lt "${THEIRS[$n]}" ] && THEIRS[$n]=$t
  done
  printf 'N=%-6s engine %8d KiB   v2ray %8d KiB\n' "$n" "${OURS[$n]}" "${THEIRS[$n]}"
done
base=${COUNTS[0]}
for n in "${COUNTS[@]:1}"; do
  awk -v n="$n" -v o="${OURS[$n]}" -v ob="${OURS[$base]}" -v t="${THEIRS[$n]}" \
      -v tb="${THEIRS[$base]}" 'BEGIN {
    op = (o - ob) / n; tp = (t - tb) / n
    printf "N=%-6s engine %.2f KiB/proxy   v2ray %.2f KiB/proxy   ratio %.2fx\n", n, op, tp, op / tp }'
done
