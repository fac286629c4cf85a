#!/usr/bin/env bash
# Profiles against v2ray, same run, printed as ratios (ours / theirs):
#  - load: the engine's Parse of a generated 6 MB document against `v2ray -test -config`
#    loading a JSON configuration of the same shape. Figures are CPU time (user + system, all
#    threads) and peak resident memory of each process; wall times are printed too but depend
#    on the machine's load.
#  - memory per proxy in groups: a profile of N Shadowsocks proxies that a selector, a URL-test,
#    a fallback and a load-balance group all hold, parsed by the engine (resident memory while it
#    holds the result), against v2ray running N shadowsocks outbounds that four balancers select
#    (its resident memory once it listens). Growth from N=0 divided by N is the memory per
#    proxy (goal: at most v2ray's). Rounds take turns between the two; the lowest reading of
#    each is kept.
# usage: bench/config_parse.sh [build-dir]   (a Release build with the tools: config_parse)
# CONFIG_BENCH_PARTS="load groups" picks the parts; GROUP_MEMORY_COUNTS and GROUP_MEMORY_ROUNDS
# set the proxy counts (the first is the base) and the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
BUILD=${1:-build-release}
TOOL="$BUILD/bench/config_parse"
[ -x "$TOOL" ] || { echo "build $TOOL first (Release)"; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }
PARTS=" ${CONFIG_BENCH_PARTS:-load groups} "
echo "load: $(uptime | sed 's/.*load average: //')"

# measure NAME COMMAND...: the best of three runs by CPU time; sets CPU, WALL, RSS.
measure() {
  local name=$1 best="" line cpu
  shift
  for _ in 1 2 3; do
    line=$(/usr/bin/time -f "%U %S %e %M" "$@" 2>&1 >/dev/null | tail -n 1)
    cpu=$(awk '{printf "%.2f", $1 + $2}' <<<"$line")
    if [ -z "$best" ] || awk -v a="$cpu" -v b="$BEST_CPU" 'BEGIN{exit !(a < b)}'; then
      best=1 BEST_CPU=$cpu BEST_WALL=$(awk '{print $3}' <<<"$line") BEST_RSS=$(awk '{print $4}' <<<"$line")
    fi
  done
  printf '%-8s cpu %6.2f s   wall %6.2f s   peak rss %7d KiB\n' "$name" "$BEST_CPU" "$BEST_WALL" "$BEST_RSS"
  CPU=$BEST_CPU WALL=$BEST_WALL RSS=$BEST_RSS
}

load_part() {
  python3 bench/lib/gen_profile.py "$WORK/profile.yaml" "$WORK/v2ray.json"
  echo "profile $(stat -c %s "$WORK/profile.yaml") bytes, v2ray JSON $(stat -c %s "$WORK/v2ray.json") bytes"
  "$TOOL" "$WORK/profile.yaml" | sed 's/^/engine  /'
  measure engine "$TOOL" "$WORK/profile.yaml"
  local e_cpu=$CPU e_rss=$RSS
  measure v2ray v2ray -test -config "$WORK/v2ray.json"
  awk -v ec="$e_cpu" -v vc="$CPU" -v er="$e_rss" -v vr="$RSS" 'BEGIN {
    printf "ratio   cpu %.2fx of v2ray   peak rss %.2fx of v2ray\n", ec / vc, er / vr }'
}

# The engine's resident memory while it holds the parsed profile N.
ours_held() {
  "$TOOL" "$WORK/p$1.yaml" | awk '/^retained_rss_kib/ {print $2}'
}
# v2ray's resident memory once it listens on PORT with configuration N.
theirs_running() {
  local pid rss
  v2ray -config "$WORK/v$1.json" >"$WORK/v2ray.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  wait_accepting "$2"
  rss=$(rss_kib "$pid")
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$rss"
}

groups_part() {
  local counts=(${GROUP_MEMORY_COUNTS:-0 2000 10000}) rounds=${GROUP_MEMORY_ROUNDS:-3} n port o t
  local -A ours theirs
  for n in "${counts[@]}"; do
    port=$(free_port)
    python3 bench/lib/gen_groups.py "$n" "$port" "$WORK/p$n.yaml" "$WORK/v$n.json"
    for _ in $(seq 1 "$rounds"); do
      o=$(ours_held "$n")
      t=$(theirs_running "$n" "$port")
      if [ -z "${ours[$n]:-}" ] || [ "$o" -lt "${ours[$n]}" ]; then ours[$n]=$o; fi
      if [ -z "${theirs[$n]:-}" ] || [ "$t" -lt "${theirs[$n]}" ]; then theirs[$n]=$t; fi
    done
    printf 'N=%-6s engine %8d KiB   v2ray %8d KiB\n' "$n" "${ours[$n]}" "${theirs[$n]}"
  done
  local base=${counts[0]}
  for n in "${counts[@]:1}"; do
    awk -v n="$n" -v o="${ours[$n]}" -v ob="${ours[$base]}" -v t="${theirs[$n]}" \
        -v tb="${theirs[$base]}" 'BEGIN {
      op = (o - ob) / n; tp = (t - tb) / n
      printf "N=%-6s engine %.2f KiB/proxy   v2ray %.2f KiB/proxy   ratio %.2fx\n", n, op, tp, op / tp }'
  done
}

[[ $PARTS == *" load "* ]] && load_part
[[ $PARTS == *" groups "* ]] && groups_part
exit 0
