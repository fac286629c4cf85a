#!/usr/bin/env bash
# What the tunnel costs beside the bare relay, on loopback, same machine, same run:
#  - iperf3 throughput through `tunnel_forward` (every connection matched by MATCH,DIRECT,
#    dialled by the stand-in DIRECT, listed in the statistics and relayed by the tunnel) and
#    through the bare `forward`, 1 and 8 streams, taking turns; printed as tunnel/forward
#    ratios (goal: the tunnel costs at most 10 %);
#  - connections per second: wrk with "Connection: close" against a local HTTP server, directly,
#    through `forward` and through `tunnel_forward` (goal: at least 20,000/s through the tunnel);
#  - memory: VmRSS per tunnelled connection, idle (connections held open by conn_hold.py) and
#    active (iperf3 with 128 streams), beside the same figures of `forward` (goal: < 80 KiB).
# Prints figures; never fails on them. Needs iperf3, wrk, python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
FORWARD="$BUILD_DIR/bench/forward"
TUNNEL="$BUILD_DIR/bench/tunnel_forward"
HTTPD="$BUILD_DIR/bench/http_close_server"
DURATION=${TUNNEL_BENCH_SECONDS:-3}
ROUNDS=${TUNNEL_BENCH_ROUNDS:-3}
WRK_SECONDS=${TUNNEL_BENCH_WRK_SECONDS:-4}
WRK_CONNS=${TUNNEL_BENCH_WRK_CONNS:-128}
IDLE_CONNS=${TUNNEL_BENCH_IDLE:-2000}
ACTIVE_STREAMS=128

for bin in iperf3 wrk python3; do
  command -v "$bin" >/dev/null || { echo "tunnel.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$FORWARD" "$TUNNEL" "$HTTPD"; do
  [ -x "$tool" ] || { echo "tunnel.sh: $tool not built, skipped"; exit 0; }
done

ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

# start NAME TOOL TARGET_PORT [FLAGS...]: starts a relay on 127.0.0.1 to
# ${TARGET_HOST:-127.0.0.1}:TARGET_PORT; sets STARTED_PID and STARTED_PORT.
start() {
  local name=$1 tool=$2 target=$3 addr
  shift 3
  "$tool" "$@" 127.0.0.1:0 "${TARGET_HOST:-127.0.0.1}:$target" >"$WORK/$name.out" \
    2>"$WORK/$name.err" &
  STARTED_PID=$!
  PIDS+=("$STARTED_PID")
  addr=$(first_line "$WORK/$name.out")
  STARTED_PORT=${addr##*:}
}
stop() {
  kill -TERM "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
start fwd "$FORWARD" "$IPERF_PORT"
FWD_PID=$STARTED_PID FWD_PORT=$STARTED_PORT
start tun "$TUNNEL" "$IPERF_PORT"
TUN_PID=$STARTED_PID TUN_PORT=$STARTED_PORT
sleep 0.5

# iperf PORT STREAMS: prints bits per second (0 when iperf3 failed).
iperf() {
  iperf3 -c 127.0.0.1 -p "$1" -P "$2" -t "$DURATION" -J 2>/dev/null | python3 -c '
import json, sys
try:
    print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])
except (ValueError, KeyError):
    print(0)'
}

echo "iperf3 throughput, median of $ROUNDS rounds of ${DURATION}s, tunnel and forward taking turns"
printf '%-8s %13s %14s %13s %16s\n' streams "direct Gbit/s" "forward Gbit/s" "tunnel Gbit/s" \
  "tunnel/forward"
for streams in 1 8; do
  : >"$WORK/rounds"
  for round in $(seq 1 "$ROUNDS"); do
    # Alternate who goes first, so a drift in machine load favours neither.
    if [ $((round % 2)) -eq 1 ]; then
      echo "tunnel $(iperf "$TUN_PORT" "$streams")" >>"$WORK/rounds"
      echo "forward $(iperf "$FWD_PORT" "$streams")" >>"$WORK/rounds"
    else
      echo "forward $(iperf "$FWD_PORT" "$streams")" >>"$WORK/rounds"
      echo "tunnel $(iperf "$TUN_PORT" "$streams")" >>"$WORK/rounds"
    fi
    echo "direct $(iperf "$IPERF_PORT" "$streams")" >>"$WORK/rounds"
  done
  python3 -c '
import statistics, sys
runs = {"forward": [], "tunnel": [], "direct": []}
for line in open(sys.argv[1]):
    who, bps = line.split()
    runs[who].append(float(bps))
m = {k: statistics.median(v) for k, v in runs.items()}
ratio = m["tunnel"] / m["forward"] if m["forward"] else float("nan")
print("%-8s %13.2f %14.2f %13.2f %16.3f" % (sys.argv[2], m["direct"] / 1e9, m["forward"] / 1e9,
      m["tunnel"] / 1e9, ratio))' "$WORK/rounds" "$streams"
done
stop "$FWD_PID"
stop "$TUN_PID"

# Connections per second: one request per connection, the server closes after its reply.
# The server listens on ::1 while wrk reaches the relays on 127.0.0.1: Linux hands one
# ephemeral port to two connections with different destinations, and the loopback guard of
# DIRECT would refuse a wrk connection whose port one of the tunnel's own outbound sockets on
# 127.0.0.1 holds at the same moment. Separate addresses keep that churn artefact out.
HTTP_OUT="$WORK/httpd.out"
"$HTTPD" 2 "::1:0" >"$HTTP_OUT" 2>/dev/null &
PIDS+=($!)
HTTP_PORT=$(first_line "$HTTP_OUT")
HTTP_PORT=${HTTP_PORT##*:}
TARGET_HOST="[::1]" start fwd-http "$FORWARD" "$HTTP_PORT"
FWD_PID=$STARTED_PID FWD_PORT=$STARTED_PORT
TARGET_HOST="[::1]" start tun-http "$TUNNEL" "$HTTP_PORT"
TUN_PID=$STARTED_PID TUN_PORT=$STARTED_PORT
sleep 0.5
# rate HOST PORT: prints "requests_per_second requests errors" of one wrk run.
rate() {
  wrk -t 2 -c "$WRK_CONNS" -d "${WRK_SECONDS}s" -H "Connection: close" \
    "http://$1:$2/" 2>&1 | awk '
      /requests in/ {n = $1}
      /Requests\/sec:/ {rps = $2}
      /Socket errors:/ {gsub(",", ""); errs = $4 + $6 + $8 + $10; print > "/dev/stderr"}
      /Non-2xx/ {errs += $NF}
      END {printf "%d %d %d\n", rps, n, errs}'
}
tick_us=$((1000000 / $(getconf CLK_TCK)))
echo
echo "connections per second (wrk, ${WRK_CONNS} connections, ${WRK_SECONDS}s, Connection: close);"
echo "CPU per connection is the relay's own user+system time, which machine load hardly moves"
printf '%-8s %10s %8s %14s\n' path "conn/s" errors "CPU us/conn"
declare -A CPS CPU
for who in direct forward tunnel; do
  pid=""
  case $who in
    direct) host="[::1]" port=$HTTP_PORT ;;
    forward) host=127.0.0.1 port=$FWD_PORT pid=$FWD_PID ;;
    tunnel) host=127.0.0.1 port=$TUN_PORT pid=$TUN_PID ;;
  esac
  [ -n "$pid" ] && before=$(cpu_ticks "$pid")
  read -r rps n errs < <(rate "$host" "$port")
  CPU[$who]=0
  [ -n "$pid" ] && [ "$n" -gt 0 ] && CPU[$who]=$((($(cpu_ticks "$pid") - before) * tick_us / n))
  CPS[$who]=$rps
  printf '%-8s %10s %8s %14s\n' "$who" "$rps" "$errs" "${CPU[$who]}"
  # A pause, so the closed sockets of one run weigh less on the next.
  sleep 2
done
python3 -c '
import sys
d, f, t, fc, tc = (float(x) for x in sys.argv[1:6])
nan = float("nan")
print("tunnel/forward %.3f, tunnel/direct %.3f; CPU per connection tunnel/forward %.2f" % (
      t / f if f else nan, t / d if d else nan, tc / fc if fc else nan))' \
  "${CPS[direct]}" "${CPS[forward]}" "${CPS[tunnel]}" "${CPU[forward]}" "${CPU[tunnel]}"
# Failed dials and the like show as warnings of the tunnel.
warnings=$(grep -c 'level=warning' "$WORK/tun-http.out")
[ "$warnings" -gt 0 ] && echo "tunnel warnings: $warnings, the first:" \
  "$(grep -m 1 'level=warning' "$WORK/tun-http.out" | sed 's/.*msg=//')"
stop "$FWD_PID"
stop "$TUN_PID"

# Memory per connection.
SINK_OUT="$WORK/sink.out"
python3 tests/interop/peers.py sink >"$SINK_OUT" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$SINK_OUT")

echo
echo "memory per relayed connection (VmRSS growth / connections)"
# The tunnel waits up to 200 ms for early data on each connection before it dials.
HOLD_SETTLE=1.5
for who in forward tunnel; do
  tool=$FORWARD
  [ "$who" = tunnel ] && tool=$TUNNEL
  # Idle: connections to the sink that carry nothing; a first small round warms the workers.
  start "idle-$who" "$tool" "$SINK_PORT"
  pid=$STARTED_PID port=$STARTED_PORT
  hold "$port" 64 "warm-$who"
  release
  base=$(rss_kib "$pid")
  hold "$port" "$IDLE_CONNS" "idle-$who"
  rss=$(rss_kib "$pid")
  release
  [ "${HELD:-0}" -gt 0 ] &&
    echo "$who idle: $HELD connections, VmRSS ${base} -> ${rss} KiB:" \
      "$(((rss - base) * 1024 / HELD)) bytes per connection"
  stop "$pid"

  # Active: iperf3 streams pushing data through every connection at once.
  start "active-$who" "$tool" "$IPERF_PORT"
  active_rss "$STARTED_PID" "$STARTED_PORT" "$ACTIVE_STREAMS"
  echo "$who active: $ACTIVE_STREAMS streams, VmRSS ${ACTIVE_BASE} KiB -> peak ${ACTIVE_PEAK} KiB:" \
    "$(((ACTIVE_PEAK - ACTIVE_BASE) * 1024 / ACTIVE_STREAMS)) bytes per connection"
  stop "$STARTED_PID"
done
