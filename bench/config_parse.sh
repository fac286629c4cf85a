#!/usr/bin/env bash
# Loading a large profile: the engine's Parse of a generated 6 MB document against
# `v2ray -test -config` loading a JSON configuration of the same shape, in the same run.
# Figures are CPU time (user + system, all threads) and peak resident memory of each process,
# and their ratios; wall times are printed too but depend on the machine's load.
# usage: bench/config_parse.sh [build-dir]   (a Release build with the tools: config_parse)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
BUILD=${1:-build-release}
TOOL="$BUILD/bench/config_parse"
[ -x "$TOOL" ] || { echo "build $TOOL first (Release)"; exit 1; }
command -v v2ray >/dev/null || { echo "v2ray is not installed"; exit 1; }

python3 bench/lib/gen_profile.py "$WORK/profile.yaml" "$WORK/v2ray.json"
echo "profile $(stat -c %s "$WORK/profile.yaml") bytes, v2ray JSON $(stat -c %s "$WORK/v2ray.json") bytes"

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

"$TOOL" "$WORK/profile.yaml" | sed 's/^/engine  /'
measure engine "$TOOL" "$WORK/profile.yaml"
E_CPU=$CPU E_RSS=$RSS
measure v2ray v2ray -test -config "$WORK/v2ray.json"
V_CPU=$CPU V_RSS=$RSS
awk -v ec="$E_CPU" -v vc="$V_CPU" -v er="$E_RSS" -v vr="$V_RSS" 'BEGIN {
  printf "ratio   cpu %.2fx of v2ray   peak rss %.2fx of v2ray\n", ec / vc, er / vr }'
