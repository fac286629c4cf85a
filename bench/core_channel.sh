#!/usr/bin/env bash
# The core's action channel against a trivial line server that answers each line with a
# prepared line, both driven by the same fake app (bench/tools/channel_bench) in the same run:
# getIsInit round trips one at a time (median, p99), 1,000 pipelined, and the getProxies
# answer for 5,000 proxies (the line server sends a prepared line as long as the core's answer,
# plus nlohmann-json dumping the answer's document). The two take turns (CHANNEL_BENCH_TURNS,
# default 5) and each figure is the median of the turns' ratios.
# In the core's turns, 500 asyncTestDelay then wait on a sink that accepts and never answers
# (a time-out longer than the run), and getIsInit round trips are measured again: their p99 and
# median against the same turn's idle ones.
# Prints figures as ratios (core / line server); never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
BENCH="$BUILD_DIR/bench/channel_bench"
LINE="$BUILD_DIR/bench/line_server"
ROUNDS=${CHANNEL_BENCH_ROUNDS:-20000}
for f in "$CORE" "$BENCH" "$LINE"; do
  [ -x "$f" ] || { echo "core_channel.sh: $f not built, skipped"; exit 0; }
done
# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

# One field of the figures line, by its whole name (p99_us is not waiting_p99_us).
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=\([0-9.]*\)$/\1/p"; }

# 5,000 proxies for getProxies (never dialled).
python3 - "$WORK/profile.yaml" <<'PY'
import sys
with open(sys.argv[1], "w") as f:
    f.write("proxies:\n")
    for i in range(5000):
        f.write("  - {name: \"node %04d\", type: ss, server: 192.0.2.%d, port: %d, "
                "cipher: aes-128-gcm, password: \"pw%d\"}\n" % (i, i % 250 + 1, 1000 + i, i))
    f.write("rules: [\"MATCH,DIRECT\"]\n")
PY
# Turns: core, line server, core, ... so that a burst of load on the shared machine falls on
# both sides.
TURNS=${CHANNEL_BENCH_TURNS:-5}
DELAYS=500
per_turn=$((ROUNDS / TURNS))
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "n/a" }'; }
: >"$WORK/ratios"
for turn in $(seq 1 "$TURNS"); do
  # The core logs to the same output: only the figures line counts.
  core=$("$BENCH" "$CORE" "$per_turn" "$WORK/profile.yaml" "$DELAYS" | grep -a "^median_us=")
  bytes=$(field proxies_bytes "$core")
  # The line server's long line matches the core's getProxies answer in length.
  printf '#!/bin/sh\nexec "%s" "$1" %s\n' "$PWD/$LINE" "$bytes" >"$WORK/line"
  chmod +x "$WORK/line"
  line=$("$BENCH" "$WORK/line" "$per_turn" "$WORK/profile.yaml" | grep "^median_us=")
  echo "turn $turn: tessikCore  $core"
  echo "turn $turn: line server $line"
  # The reference of getProxies: the line server sending a line that long plus nlohmann-json
  # dumping the document.
  reference=$(awk -v a="$(field proxies_ms "$line")" -v b="$(field dump_ms "$core")" \
    'BEGIN { printf "%.3f", a + b }')
  echo "$(ratio "$(field median_us "$core")" "$(field median_us "$line")")" \
    "$(ratio "$(field p99_us "$core")" "$(field p99_us "$line")")" \
    "$(ratio "$(field pipelined_ms "$core")" "$(field pipelined_ms "$line")")" \
    "$(ratio "$(field proxies_ms "$core")" "$reference")" \
    "$(ratio "$(field waiting_p99_us "$core")" "$(field p99_us "$core")")" \
    "$(ratio "$(field waiting_median_us "$core")" "$(field median_us "$core")")" \
    "$(field sink_accepted "$core")" "$(field delays_answered "$core")" >>"$WORK/ratios"
done
turn_median() { awk -v c="$1" '{ print $c }' "$WORK/ratios" | median; }
echo "getIsInit median: $(turn_median 1)x (median of $TURNS turns)"
echo "getIsInit p99:    $(turn_median 2)x"
echo "1,000 pipelined:  $(turn_median 3)x"
echo "getProxies ($bytes bytes): $(turn_median 4)x (line server sending a line that long + dump)"
echo "getIsInit p99 with $DELAYS delay tests waiting: $(turn_median 5)x its idle p99"
echo "getIsInit median with $DELAYS delay tests waiting: $(turn_median 6)x its idle median"
# How many tests were dialled and holding a sink connection, and how many ended early (a test
# that ends during the measurement no longer loads the core).
echo "  (sink connections per turn: $(awk '{ printf "%s%s", s, $7; s = " " }' "$WORK/ratios");" \
  "tests answered early: $(awk '{ s += $8 } END { print s + 0 }' "$WORK/ratios"))"
echo "load: $(uptime)"
