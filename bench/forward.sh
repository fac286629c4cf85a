#!/usr/bin/env bash
# The relay against socat on loopback, same machine, same run:
#  - iperf3 throughput through `forward` and through `socat -b32768 ...,fork`, 1 and 8 streams,
#    and CPU time per byte of each forwarder (utime+stime from /proc, socat's children
#    included once reaped), printed as forward/socat ratios; iperf3 without a forwarder gives
#    the machine's ceiling at that moment;
#  - memory: VmRSS of `forward` per idle relayed connection (10,000 idle connections to a
#    sink) and per active one (iperf3 with 128 streams), on the splice path and the buffered
#    path (--buffered).
# Prints figures; never fails on them. Needs iperf3, socat, python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
FORWARD="$BUILD_DIR/bench/forward"
DURATION=${FORWARD_BENCH_SECONDS:-5}
ROUNDS=${FORWARD_BENCH_ROUNDS:-3}
IDLE_CONNS=${FORWARD_BENCH_IDLE:-10000}
ACTIVE_STREAMS=128

for bin in iperf3 socat python3; do
  command -v "$bin" >/dev/null || { echo "forward.sh: $bin missing, skipped"; exit 0; }
done
[ -x "$FORWARD" ] || { echo "forward.sh: $FORWARD not built, skipped"; exit 0; }

# 10,000 relays hold 20,000 sockets (an idle relay holds no splice pipe; a busy one holds one
# per direction); raise the descriptor limit where allowed, else the idle figure uses as many
# connections as fit and extrapolates.
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

FORWARDS=0
start_forward() {
  FORWARDS=$((FORWARDS + 1))
  "$FORWARD" "$@" 127.0.0.1:0 "127.0.0.1:$IPERF_PORT" >"$WORK/fwd.$FORWARDS.out" 2>/dev/null &
  FWD_PID=$!
  PIDS+=("$FWD_PID")
  local addr
  addr=$(first_line "$WORK/fwd.$FORWARDS.out")
  FWD_PORT=${addr##*:}
}

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
SOCAT_PORT=$(free_port)
socat -b32768 "TCP-LISTEN:$SOCAT_PORT,bind=127.0.0.1,fork,reuseaddr" "TCP:127.0.0.1:$IPERF_PORT" \
  2>/dev/null &
SOCAT_PID=$!
PIDS+=("$SOCAT_PID")
start_forward
sleep 0.5

# run PORT PID STREAMS: prints "bits_per_second bytes cpu_ticks" (zeros when iperf3 failed);
# socat's per-connection children must exit and be reaped before their time shows.
run() {
  iperf_run "$1" "$2" 1 -P "$3" -t "$DURATION"
}

echo "throughput and CPU per byte, median of $ROUNDS rounds of ${DURATION}s, forward and socat" \
  "taking turns"
printf '%-8s %13s %14s %14s %8s %16s %16s %8s\n' streams "direct Gbit/s" "forward Gbit/s" \
  "socat Gbit/s" ratio "forward ns/KiB" "socat ns/KiB" ratio
tick_ns=$((1000000000 / $(getconf CLK_TCK)))
for streams in 1 8; do
  : >"$WORK/rounds"
  for round in $(seq 1 "$ROUNDS"); do
    # Alternate who goes first, so a drift in machine load favours neither.
    if [ $((round % 2)) -eq 1 ]; then
      echo "forward $(run "$FWD_PORT" "$FWD_PID" "$streams")" >>"$WORK/rounds"
      echo "socat $(run "$SOCAT_PORT" "$SOCAT_PID" "$streams")" >>"$WORK/rounds"
    else
      echo "socat $(run "$SOCAT_PORT" "$SOCAT_PID" "$streams")" >>"$WORK/rounds"
      echo "forward $(run "$FWD_PORT" "$FWD_PID" "$streams")" >>"$WORK/rounds"
    fi
    # iperf3 without a forwarder in between: the ceiling of this machine at this moment.
    echo "direct $(run "$IPERF_PORT" "$FWD_PID" "$streams")" >>"$WORK/rounds"
  done
  python3 -c '
import statistics, sys
tick_ns, streams = float(sys.argv[2]), int(sys.argv[3])
runs = {"forward": [], "socat": [], "direct": []}
for line in open(sys.argv[1]):
    who, bps, nbytes, ticks = line.split()
    bps, nbytes, ticks = float(bps), float(nbytes), float(ticks)
    runs[who].append((bps, ticks * tick_ns / (nbytes / 1024)))
f_bps = statistics.median(r[0] for r in runs["forward"])
s_bps = statistics.median(r[0] for r in runs["socat"])
f_cpu = statistics.median(r[1] for r in runs["forward"])
s_cpu = statistics.median(r[1] for r in runs["socat"])
d_bps = statistics.median(r[0] for r in runs["direct"])
print("%-8d %13.2f %14.2f %14.2f %8.2f %16.1f %16.1f %8.2f" % (streams, d_bps / 1e9,
      f_bps / 1e9, s_bps / 1e9,
      f_bps / s_bps, f_cpu, s_cpu, f_cpu / s_cpu if s_cpu else float("nan")))' \
    "$WORK/rounds" "$tick_ns" "$streams"
done
kill -TERM "$FWD_PID" 2>/dev/null
wait "$FWD_PID" 2>/dev/null

# Memory per relayed connection.
SINK_OUT="$WORK/sink.out"
python3 tests/interop/peers.py sink >"$SINK_OUT" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$SINK_OUT")

echo
echo "memory of forward per relayed connection (VmRSS)"
fd_count() { ls "/proc/$1/fd" | wc -l; }
relays_of() {
  kill -USR1 "$1"
  sleep 0.3
  tail -n 1 "$2" | tr ' ' '\n' | sed -n 's/^relays=//p'
}
fd_limit=$(ulimit -n)
for mode in splice buffered; do
  flags=()
  [ "$mode" = buffered ] && flags=(--buffered)
  # Idle: connections to the sink that carry nothing.
  "$FORWARD" "${flags[@]}" 127.0.0.1:0 "127.0.0.1:$SINK_PORT" >"$WORK/idle.$mode" \
    2>"$WORK/idle.$mode.err" &
  pid=$!
  PIDS+=("$pid")
  port=$(first_line "$WORK/idle.$mode")
  port=${port##*:}
  # A first round warms the workers up (thread stacks, caches) and shows how many
  # descriptors one relay holds, which bounds how many fit under the limit.
  fds0=$(fd_count "$pid")
  hold "$port" 64 "warm.$mode"
  per_relay=$(( ($(fd_count "$pid") - fds0 + 32) / 64 ))
  release
  base=$(rss_kib "$pid")
  want=$IDLE_CONNS
  fit=$(( (fd_limit - fds0 - 100) / per_relay ))
  [ "$fit" -lt "$want" ] && want=$fit
  hold "$port" "$want" "idle.$mode"
  rss=$(rss_kib "$pid")
  relays=$(relays_of "$pid" "$WORK/idle.$mode")
  fds=$(fd_count "$pid")
  release
  if [ "${relays:-0}" -gt 0 ]; then
    per=$(( (rss - base) * 1024 / relays ))
    echo "$mode idle: $relays relays ($per_relay descriptors each, limit $fd_limit)," \
      "VmRSS ${base} -> ${rss} KiB: $per bytes per idle connection;" \
      "10,000 would take $(( (base * 1024 + per * 10000) / 1048576 )) MiB"
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null

  # Active: iperf3 streams pushing data through every relay at once.
  start_forward "${flags[@]}"
  active_rss "$FWD_PID" "$FWD_PORT" "$ACTIVE_STREAMS"
  echo "$mode active: $ACTIVE_STREAMS streams, VmRSS ${ACTIVE_BASE} KiB -> peak ${ACTIVE_PEAK} KiB:" \
    "$(( (ACTIVE_PEAK - ACTIVE_BASE) * 1024 / ACTIVE_STREAMS )) bytes per active connection"
  kill -TERM "$FWD_PID" 2>/dev/null
  wait "$FWD_PID" 2>/dev/null
done
