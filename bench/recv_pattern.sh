#!/usr/bin/env bash
# How the way a relay receives a download changes what its sending end pays: iperf3 -R (the
# server sends) through bench/tools/recv_pattern with the receive patterns given, through
# tessikCore's `tunnels` and through v2ray's dokodemo-door, taking turns in each round. Per
# turn: throughput, the relay's CPU seconds per GB, the ends' CPU (iperf3's own figures), the
# zero-window adverts the run's receivers sent and the share of time the sender was limited by
# the receive window (ss -ti, sampled a second before the end), which shows whether the sender
# waited on the window. In a network namespace of its own when it can make one, so that the
# counters are this run's alone.
#
#   bash bench/recv_pattern.sh [PATTERN...]     e.g. "--down splice" "--down read --rcvbuf 262144"
#
# RECV_ROUNDS (default 3), RECV_STREAMS (1), RECV_SECONDS (4). The relays on the first half of
# the run's CPUs, the ends on the other. Prints figures; never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
if [ -z "${RECV_PATTERN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
  RECV_PATTERN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
[ -n "${RECV_PATTERN_NETNS:-}" ] && ip link set lo up
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
TOOL="$BUILD_DIR/bench/recv_pattern"
ROUNDS=${RECV_ROUNDS:-3} STREAMS=${RECV_STREAMS:-1} DURATION=${RECV_SECONDS:-4}
for bin in iperf3 v2ray ss python3; do
  command -v "$bin" >/dev/null || { echo "recv_pattern.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$TOOL"; do
  [ -x "$tool" ] || { echo "recv_pattern.sh: $tool not built, skipped"; exit 0; }
done
[ $# -gt 0 ] || set -- "--down splice" "--down read" "--down read --rcvbuf 262144"
# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

read -r -a CPUS <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
HALF=$((${#CPUS[@]} / 2))
[ "$HALF" -gt 0 ] || HALF=1
RELAY_CPUS=$(IFS=,; echo "${CPUS[*]:0:$HALF}")
END_CPUS=$(IFS=,; echo "${CPUS[*]:$HALF}")
[ -n "$END_CPUS" ] || END_CPUS=$RELAY_CPUS

IPERF_PORT=$(free_port)
taskset -c "$END_CPUS" iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
V2_PORT=$(free_port) CORE_TUN=$(free_port)
cat >"$WORK/v2.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $V2_PORT, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $IPERF_PORT, "network": "tcp"}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
cat >"$WORK/core.yaml" <<EOF2
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
tunnels:
  - tcp,127.0.0.1:$CORE_TUN,127.0.0.1:$IPERF_PORT,DIRECT
rules:
  - MATCH,DIRECT
EOF2
taskset -cp "$RELAY_CPUS" $$ >/dev/null
start_core "$CORE" "$WORK/core.yaml" || exit 0
v2ray -config "$WORK/v2.json" >/dev/null 2>&1 &
PIDS+=($!)
V2_PID=$!
WHO=(v2ray core) PORT_OF=([0]="$V2_PORT" [1]="$CORE_TUN") PID_OF=([0]="$V2_PID" [1]="$CORE_PID")
for pattern in "$@"; do
  port=$(free_port)
  # shellcheck disable=SC2086  # a pattern is a list of options
  "$TOOL" $pattern "$port" "$IPERF_PORT" >/dev/null &
  PIDS+=($!)
  WHO+=("[$pattern]") PORT_OF+=("$port") PID_OF+=($!)
done
taskset -cp "${CPUS[*]// /,}" $$ >/dev/null 2>&1
# Listening, not accepting: a connection through a relay would reach the iperf3 server, which
# turns a test away while it deals with a client that said nothing.
for port in "${PORT_OF[@]}"; do
  for _ in $(seq 1 200); do
    [ -n "$(ss -Hltn "sport = :$port")" ] && continue 2
    sleep 0.05
  done
  echo "relay on $port: not up"
  exit 0
done

# "to-zero from-zero" window adverts of this network namespace so far.
zero_windows() {
  awk '/^TcpExt:/ { if (!h) { for (i = 1; i <= NF; i++) n[$i] = i; h = 1 }
                    else print $n["TCPToZeroWindowAdv"], $n["TCPFromZeroWindowAdv"] }' /proc/net/netstat
}
# turn INDEX: one iperf3 -R test through relay INDEX; prints its figures.
turn() {
  local i=$1 z0 z1 t0 t1 sampler
  z0=$(zero_windows) t0=$(cpu_ticks "${PID_OF[$i]}")
  ( sleep $((DURATION - 1)); ss -tin "sport = :$IPERF_PORT" >"$WORK/ss.txt" ) &
  sampler=$!
  timeout $((DURATION + 10)) taskset -c "$END_CPUS" iperf3 -c 127.0.0.1 -p "${PORT_OF[$i]}" -R \
    -J -t "$DURATION" -P "$STREAMS" >"$WORK/run.json" 2>/dev/null
  wait "$sampler"
  t1=$(cpu_ticks "${PID_OF[$i]}") z1=$(zero_windows)
  python3 - "${WHO[$i]}" $((t1 - t0)) "$(getconf CLK_TCK)" "$z0" "$z1" "$WORK/run.json" \
    "$WORK/ss.txt" <<'PY'
import json, re, sys
who, ticks, hz, z0, z1, run, ss = sys.argv[1:]
try:
    r = json.load(open(run))["end"]
    bps, nbytes = r["sum_received"]["bits_per_second"], r["sum_received"]["bytes"]
    cpu = r["cpu_utilization_percent"]
except (ValueError, KeyError, OSError):
    print("%-44s failed" % who)
    sys.exit()
to_zero = int(z1.split()[0]) - int(z0.split()[0])
# The data streams' sending sockets, busy for most of the turn (the control connection's and the
# receiving ones' busy times are a few ms): the lowest and highest share of it window-limited.
rwnd = sorted(float(w or 0) for b, w in re.findall(
    r"busy:(\d+)ms(?:.*?rwnd_limited:\d+ms\(([\d.]+)%\))?", open(ss).read()) if int(b) > 100)
rwnd = rwnd[:1] + rwnd[-1:] if len(rwnd) > 1 else rwnd
print("%-44s %6.2f Gb/s %5.2f s/GB client %3.0f%% server %3.0f%% zero-window adverts %6d"
      " sender window-limited %s" % (who, bps / 1e9, int(ticks) / int(hz) / (nbytes / 1e9),
      cpu["host_total"], cpu["remote_total"], to_zero,
      "/".join("%.0f%%" % w for w in rwnd) or "-"))
PY
}
echo "iperf3 -R, $STREAMS stream(s), ${DURATION}s turns, $ROUNDS rounds; relays on CPUs $RELAY_CPUS," \
  "the ends on $END_CPUS"
order=()
for i in "${!WHO[@]}"; do order+=("$i"); done
for ((round = 0; round < ROUNDS; round++)); do
  # v2ray between every two others, so that each has a neighbour of the same moment.
  turn 0
  for i in "${order[@]:1}"; do
    turn "$i"
    turn 0
  done
  echo
done
