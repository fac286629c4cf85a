#!/usr/bin/env bash
# Sudoku against Shadowsocks aes-128-gcm over the same two tessikCore processes (a client core
# whose "tunnel" listeners forward to iperf3 through a "sudoku" node and an "ss" node, and a
# server core with a "sudoku" and a "shadowsocks" listener), same machine, same run, taking
# turns: iperf3 with 1 and 8 streams, upload and download. Sudoku runs twice: with the defaults
# (chacha20-poly1305, padding 10-30, pure downlink) and with aes-128-gcm, padding 0 and the
# packed downlink. Printed: each side's throughput and sudoku/ss ratio, and, when
# bench_sudoku_codec is built (it runs in slices between the rows' runs), the one-stream bound of
# each row: each end codes and seals (or opens and decodes) on one core, so an end's rate is the
# codec's and the record layer's taken in series, and the slower end bounds the stream; a
# one-stream row's throughput is also printed as a ratio to it. A payload byte costs 4 to 9 wire
# bytes on the hint paths, so parity with Shadowsocks is not the goal.
# Then connections per second (wrk, "Connection: close", to nginx) and memory per idle
# connection of both cores, the legacy and the multiplexed node against Shadowsocks; and the
# tunnels alone against a plain echo (bench_sudoku_tunnel), when it is built.
# Prints figures; never fails on them. Needs iperf3 and python3 (and wrk and nginx for the
# connection rate).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
CODEC_BENCH="$BUILD_DIR/bench/bench_sudoku_codec"
TUNNEL_BENCH="$BUILD_DIR/bench/bench_sudoku_tunnel"
DURATION=${SUDOKU_BENCH_SECONDS:-4}
ROUNDS=${SUDOKU_BENCH_ROUNDS:-3}
# Which iperf3 stream counts run ("1" for the one-stream rows alone, " " for none).
STREAMS=${SUDOKU_BENCH_STREAMS:-1 8}
# Which parts run, of: throughput (the codec bound and the iperf3 rows), cps (connections per
# second), idle (memory per idle connection), tunnel (the HTTP-mask tunnels alone).
PARTS=" ${SUDOKU_BENCH_PARTS:-throughput cps idle tunnel} "
part() { [[ "$PARTS" == *" $1 "* ]]; }
KEY="sudoku benchmark key"
PASSWORD="benchmark password"

for bin in iperf3 python3; do
  command -v "$bin" >/dev/null || { echo "sudoku.sh: $bin missing, skipped"; exit 0; }
done
[ -x "$CORE" ] || { echo "sudoku.sh: $CORE not built, skipped"; exit 0; }

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" >"$WORK/iperf.out" 2>&1 &
PIDS+=($!)
wait_accepting "$IPERF_PORT" || { echo "sudoku.sh: iperf3 did not come up"; exit 0; }

# ---------------------------------------------------------------- server
SD_DEFAULT=$(free_port)
SD_FAST=$(free_port)
SD_MUX=$(free_port)
SD_WS=$(free_port)
SS_PORT=$(free_port)
cat >"$WORK/server.yaml" <<EOF
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
listeners:
  - {name: sd-default, type: sudoku, listen: 127.0.0.1, port: $SD_DEFAULT, key: "$KEY"}
  - {name: sd-fast, type: sudoku, listen: 127.0.0.1, port: $SD_FAST, key: "$KEY",
     aead-method: aes-128-gcm, padding-min: 0, padding-max: 0, enable-pure-downlink: false}
  - {name: sd-mux, type: sudoku, listen: 127.0.0.1, port: $SD_MUX, key: "$KEY", http-mask-mode: stream}
  - {name: sd-ws, type: sudoku, listen: 127.0.0.1, port: $SD_WS, key: "$KEY", http-mask-mode: ws}
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $SS_PORT, cipher: aes-128-gcm,
     password: "$PASSWORD", udp: false}
rules:
  - MATCH,DIRECT
EOF
# Targets of the connection rows: nginx on ::1 (a connection churn on 127.0.0.1 beside the
# cores' own sockets would meet DIRECT's loopback guard), closing after each reply as the client
# asks, and a sink that holds idle connections.
HTTP_PORT=""
if command -v nginx >/dev/null && command -v wrk >/dev/null; then
  HTTP_PORT=$(free_port)
  plain_origin_conf "$HTTP_PORT"
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >/dev/null 2>&1 &
  PIDS+=($!)
  wait_listening "$HTTP_PORT" || HTTP_PORT=""
fi
python3 tests/interop/peers.py sink >"$WORK/sink.out" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$WORK/sink.out")

# ---------------------------------------------------------------- client
declare -A FRONT HTTP_FRONT SINK_FRONT
for who in sudoku sudoku-fast ss; do FRONT[$who]=$(free_port); done
for who in sudoku sudoku-mux sudoku-ws-mux ss; do HTTP_FRONT[$who]=$(free_port) SINK_FRONT[$who]=$(free_port); done
cat >"$WORK/client.yaml" <<EOF
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: sudoku, type: sudoku, server: 127.0.0.1, port: $SD_DEFAULT, key: "$KEY"}
  - {name: sudoku-fast, type: sudoku, server: 127.0.0.1, port: $SD_FAST, key: "$KEY",
     aead-method: aes-128-gcm, padding-min: 0, padding-max: 0, enable-pure-downlink: false}
  - {name: sudoku-mux, type: sudoku, server: 127.0.0.1, port: $SD_MUX, key: "$KEY",
     http-mask-mode: stream, http-mask-multiplex: "on"}
  - {name: sudoku-ws-mux, type: sudoku, server: 127.0.0.1, port: $SD_WS, key: "$KEY",
     http-mask-mode: ws, http-mask-multiplex: "on"}
  - {name: ss, type: ss, server: 127.0.0.1, port: $SS_PORT, cipher: aes-128-gcm,
     password: "$PASSWORD"}
listeners:
EOF
for who in sudoku sudoku-fast ss; do
  echo "  - {name: in-$who, type: tunnel, listen: 127.0.0.1, port: ${FRONT[$who]}, network: [tcp], target: 127.0.0.1:$IPERF_PORT, proxy: $who}" >>"$WORK/client.yaml"
done
for who in sudoku sudoku-mux sudoku-ws-mux ss; do
  [ -n "$HTTP_PORT" ] &&
    echo "  - {name: http-$who, type: tunnel, listen: 127.0.0.1, port: ${HTTP_FRONT[$who]}, network: [tcp], target: \"[::1]:$HTTP_PORT\", proxy: $who}" >>"$WORK/client.yaml"
  [ -n "$SINK_PORT" ] &&
    echo "  - {name: sink-$who, type: tunnel, listen: 127.0.0.1, port: ${SINK_FRONT[$who]}, network: [tcp], target: 127.0.0.1:$SINK_PORT, proxy: $who}" >>"$WORK/client.yaml"
done
printf 'rules:\n  - MATCH,DIRECT\n' >>"$WORK/client.yaml"

# Both cores, the server first; stop_cores ends them, the client first.
CORE_DRIVERS=()
start_cores() {
  start_core "$CORE" "$WORK/server.yaml" "$SS_PORT" .server || return 1
  SERVER_PID=$CORE_PID
  CORE_DRIVERS=("${PIDS[-1]}")
  start_core "$CORE" "$WORK/client.yaml" "${FRONT[ss]}" .client || return 1
  CLIENT_PID=$CORE_PID
  CORE_DRIVERS+=("${PIDS[-1]}")
}
stop_cores() {
  local STARTED=("${CORE_DRIVERS[@]}")
  stop_pair
  CORE_DRIVERS=()
}
start_cores || { echo "sudoku.sh: skipped"; exit 0; }

# ---------------------------------------------------------------- codec bound
# The one-stream bound of a row: each end codes and seals (or opens and decodes) on one core, so
# an end's rate is the codec's and the record layer's taken in series (bench_sudoku_codec, in CPU
# time), and the slower end bounds the stream. The machine's speed drifts by a third and more
# within a minute, and a bound measured once before the rows caught whatever moment it fell in:
# a row's bound is measured in short slices before and after each of its iperf3 runs, and the
# mean of those is the row's. The drift is no steady change of speed: each core flips, for a
# fraction of a second at a time, between its full speed and little more than half of it, on
# its own (no steal is counted, two cores measured at once do not flip together, and a slice
# pinned to one core swings as much). An iperf3 run averages over those moments, and so does
# the mean of the slices, while their median jumps between the two speeds as the share of slow
# moments crosses a half.
BOUND_SLICE=${SUDOKU_BENCH_BOUND_SLICE:-0.2}  # seconds per codec row in a slice
cat >"$WORK/bound.py" <<'PY'
import json, sys
# Which codec each end runs: the defaults are chacha20-poly1305 with padding 10-30 and the pure
# downlink both ways; the fast node is aes-128-gcm, padding 0, packed downlink.
ENDS = {
    ("sudoku", "upload"): (("HintEncode/10/30", "Record/1"), ("HintDecodePadded", "RecordRead/1")),
    ("sudoku", "download"): (("HintEncode/10/30", "Record/1"), ("HintDecodePadded", "RecordRead/1")),
    ("sudoku-fast", "upload"): (("HintEncode/0/0", "Record/0"), ("HintDecode", "RecordRead/0")),
    ("sudoku-fast", "download"): (("PackedEncode", "Record/0"), ("PackedDecode", "RecordRead/0")),
}
def serial(rate, names):
    if not all(n in rate for n in names):
        return 0.0
    return 8e-6 / sum(1.0 / rate[n] for n in names)
send, recv = ENDS[(sys.argv[2], sys.argv[3])]
if sys.argv[1] == "names":
    print("^(%s)$" % "|".join(send + recv))
else:
    rate = {b["name"]: b["bytes_per_second"] for b in json.load(open(sys.argv[4]))["benchmarks"]
            if "bytes_per_second" in b}
    print("%.0f %.0f" % (serial(rate, send), serial(rate, recv)))
PY
# bound_slice VARIANT DIRECTION: one slice of the row's bound, "sender receiver" in Mb/s appended
# to $WORK/slices ("0 0" when the bench fails).
bound_slice() {
  "$CODEC_BENCH" --benchmark_filter="$(python3 "$WORK/bound.py" names "$1" "$2")" \
    --benchmark_min_time="$BOUND_SLICE" --benchmark_out="$WORK/slice.json" \
    --benchmark_out_format=json >/dev/null 2>&1 &&
    python3 "$WORK/bound.py" slice "$1" "$2" "$WORK/slice.json" >>"$WORK/slices" ||
    echo "0 0" >>"$WORK/slices"
}
if part throughput && [ -x "$CODEC_BENCH" ]; then
  echo "Codec and record layer alone (bench_sudoku_codec):"
  "$CODEC_BENCH" --benchmark_min_time=0.2 2>/dev/null |
    grep -E "^(Base64|Packed|Hint|Record|TableBuild)" | sed 's/^/  /'
fi

part throughput || STREAMS=" "
part throughput &&
  echo "Sudoku through two cores against Shadowsocks aes-128-gcm, iperf3 ${DURATION}s, median of $ROUNDS rounds"
# A Sudoku run also counts each core's CPU time apart: "cpu x bound" is the bound's cost per
# byte at its slower end against the costlier end's CPU time per byte through the cores, the
# ratio a quiet machine would show with that end busy all the time. It holds still where the
# throughput follows the machine's load (the codec bench counts CPU time, iperf3 wall time).
# A one-stream row also shows its bound (the mean of its slices) and the slices' spread (the
# range over the mean); "x bound" is the mean throughput over it, with the range of each round's
# own (its run against the mean of the two slices beside it).
sudoku_run() {
  local s0 c0 s1 c1 out
  s0=$(cpu_ticks "$SERVER_PID")
  c0=$(cpu_ticks "$CLIENT_PID")
  out=$(iperf_run "$@")
  s1=$(cpu_ticks "$SERVER_PID")
  c1=$(cpu_ticks "$CLIENT_PID")
  echo "$out $((s1 - s0)) $((c1 - c0))"
}
part throughput &&
  printf '%-12s %-8s %-9s %12s %12s %6s %8s %7s %17s %10s\n' sudoku streams direction \
    "sudoku Mb/s" "ss Mb/s" ratio "bound" spread "x bound (rounds)" "cpu x bound"
for variant in sudoku sudoku-fast; do
  for streams in $STREAMS; do
    for dir in upload download; do
      : >"$WORK/rows"
      : >"$WORK/slices"
      extra=()
      [ "$dir" = download ] && extra+=(-R)
      slice=()
      [ "$streams" = 1 ] && [ -x "$CODEC_BENCH" ] && slice=(bound_slice "$variant" "$dir")
      "${slice[@]:-true}"
      for round in $(seq 1 "$ROUNDS"); do
        # Each sudoku run's row notes the slice before it.
        if [ $((round % 2)) -eq 1 ]; then
          at=$(wc -l <"$WORK/slices")
          a=$(sudoku_run "${FRONT[$variant]}" "$SERVER_PID,$CLIENT_PID" 0 -t "$DURATION" -P "$streams" "${extra[@]}")
          "${slice[@]:-true}"
          b=$(iperf_run "${FRONT[ss]}" "$SERVER_PID,$CLIENT_PID" 0 -t "$DURATION" -P "$streams" "${extra[@]}")
        else
          b=$(iperf_run "${FRONT[ss]}" "$SERVER_PID,$CLIENT_PID" 0 -t "$DURATION" -P "$streams" "${extra[@]}")
          "${slice[@]:-true}"
          at=$(wc -l <"$WORK/slices")
          a=$(sudoku_run "${FRONT[$variant]}" "$SERVER_PID,$CLIENT_PID" 0 -t "$DURATION" -P "$streams" "${extra[@]}")
        fi
        "${slice[@]:-true}"
        read -r a_bps a_bytes _ a_srv a_cli <<<"$a"
        echo "$a_bps ${b%% *} $a_bytes $a_srv $a_cli $at" >>"$WORK/rows"
      done
      python3 - "$WORK/rows" "$variant" "$streams" "$dir" "$WORK/slices" <<'PY'
import os, statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
ours = statistics.median(r[0] for r in rows) / 1e6
theirs = statistics.median(r[1] for r in rows) / 1e6
# Each slice's bound is its slower end's rate. Means, not medians: the run and the slices are
# both averages over the machine's fast and slow moments.
bounds = [min(map(float, l.split())) for l in open(sys.argv[5]) if l.strip()]
good = [b for b in bounds if b > 0]
bound = statistics.mean(good) if good else 0.0
one = sys.argv[3] == "1" and bound > 0
of_bound = spread = "-"
if one:
    # A round's own ratio: its run against the two slices beside it.
    own = [r[0] / 1e6 / statistics.mean(bounds[int(r[5]) - 1:int(r[5]) + 1]) for r in rows
           if len(r) > 5 and r[5] >= 1 and min(bounds[int(r[5]) - 1:int(r[5]) + 1]) > 0]
    of_bound = "%.2f" % (statistics.mean(r[0] for r in rows) / 1e6 / bound)
    if own:
        of_bound += " (%.2f-%.2f)" % (min(own), max(own))
    spread = "%.0f%%" % (100 * (max(good) - min(good)) / bound)
# CPU seconds per GB of the costlier core, against the bound's at its slower end.
tick = os.sysconf("SC_CLK_TCK")
per_gb = [max(r[3], r[4]) / tick / (r[2] / 1e9) for r in rows if len(r) > 4 and r[2] > 1]
spent = statistics.median(per_gb) if per_gb else 0.0
cpu_of_bound = "%.2f" % (8000 / bound / spent) if one and spent else "-"
print("%-12s %-8s %-9s %12.0f %12.0f %6s %8s %7s %17s %10s" % (
    sys.argv[2], sys.argv[3], sys.argv[4], ours, theirs,
    "%.2f" % (ours / theirs) if theirs else "nan", "%.0f" % bound if one else "-", spread,
    of_bound, cpu_of_bound))
PY
    done
  done
done

# node_rows FILE UNIT EXTRA...: the rows of FILE ("node value extra..." per turn) per node: the
# median value in UNIT with its range, each sudoku node's ratio to ss (also per round's range),
# and the range of each extra column, named by EXTRA.
node_rows() {
  python3 - "$@" <<'PY'
import statistics, sys
path, unit, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
rows = {}
for line in open(path):
    f = line.split()
    if len(f) == 2 + len(extra) and float(f[1]) > 0:
        rows.setdefault(f[0], []).append(list(map(float, f[1:])))
ss = statistics.median(r[0] for r in rows["ss"]) if rows.get("ss") else 0
for who, name in (("sudoku", "legacy"), ("sudoku-mux", "mux stream"), ("sudoku-ws-mux", "mux ws"),
                  ("ss", "ss")):
    got = rows.get(who, [])
    if not got:
        continue
    vals = [r[0] for r in got]
    med = statistics.median(vals)
    cols = ", ".join("%s %d-%d" % (e, min(r[i + 1] for r in got), max(r[i + 1] for r in got))
                     for i, e in enumerate(extra))
    ratio = "  sudoku/ss %.2f (%.2f-%.2f)" % (med / ss, min(vals) / ss, max(vals) / ss) \
        if who != "ss" and ss else ""
    print("  %-12s %7.0f %s (%.0f-%.0f), %s%s" % (name, med, unit, min(vals), max(vals), cols,
                                                ratio))
PY
}

# Connections per second through the legacy node (the default: the HTTP mask's legacy mode),
# the multiplexed one (stream tunnel, "multiplex" "on": one session carries every connection)
# and Shadowsocks, taking turns: wrk, one request per connection ("Connection: close"); the
# median of the rounds, and each Sudoku row's ratio to Shadowsocks. SUDOKU_BENCH_CONN_NODES picks
# the nodes, SUDOKU_BENCH_WRK_C the connections wrk keeps open (64; 1 or 2 show one request's
# time through a node: the stream tunnel's upload waits for its 25 ms push timer).
CONN_NODES=${SUDOKU_BENCH_CONN_NODES:-sudoku sudoku-mux sudoku-ws-mux ss}
if part cps && [ -n "$HTTP_PORT" ]; then
  cps_turn() {
    local perf=()
    # SUDOKU_BENCH_PERF=DIR records both cores (perf record -g) into DIR/NODE-ROUND.*.data.
    if [ -n "${SUDOKU_BENCH_PERF:-}" ]; then
      local n=0
      while [ -e "$SUDOKU_BENCH_PERF/$1-$n.server.data" ]; do n=$((n + 1)); done
      perf record -g -o "$SUDOKU_BENCH_PERF/$1-$n.server.data" -p "$SERVER_PID" -- sleep "$DURATION" >/dev/null 2>&1 &
      perf+=($!)
      perf record -g -o "$SUDOKU_BENCH_PERF/$1-$n.client.data" -p "$CLIENT_PID" -- sleep "$DURATION" >/dev/null 2>&1 &
      perf+=($!)
    fi
    local before after
    before=$(thread_ticks "$SERVER_PID")/$(thread_ticks "$CLIENT_PID")
    wrk -t 2 -c "${SUDOKU_BENCH_WRK_C:-64}" -d "${DURATION}s" -H "Connection: close" "http://127.0.0.1:${HTTP_FRONT[$1]}/" \
      >"$WORK/wrk.out" 2>&1
    after=$(thread_ticks "$SERVER_PID")/$(thread_ticks "$CLIENT_PID")
    [ ${#perf[@]} -gt 0 ] && wait "${perf[@]}"
    # Requests per second, errors, then CPU per connection: each core's whole and its busiest
    # thread's (the one a multiplexed session's worker is), in microseconds. Unlike the rate,
    # these hold still when the machine is busy.
    python3 - "$WORK/wrk.out" "$before" "$after" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float((re.search(r"Requests/sec:\s+([\d.]+)", text) or [0, 0])[1])
done = int((re.search(r"(\d+) requests in", text) or [0, 0])[1])
errs = sum(map(int, re.findall(r"(?:connect|read|write|timeout) (\d+)", text)))
errs += int((re.search(r"Non-2xx or 3xx responses: (\d+)", text) or [0, 0])[1])
def ticks(field):
    return dict((t, int(v)) for t, v in (x.split(":") for x in field.split()))
cols = []
for b, a in zip(sys.argv[2].split("/"), sys.argv[3].split("/")):
    b, a = ticks(b), ticks(a)
    spent = {t: a[t] - b.get(t, 0) for t in a}
    us = 1e6 / 100 / max(done, 1)
    cols += ["%.0f" % (sum(spent.values()) * us), "%.0f" % (max(spent.values() or [0]) * us)]
print("%d %d %s" % (rps, errs, " ".join(cols)))
PY
  }
  # Each thread's CPU ticks, "tid:ticks" apart.
  thread_ticks() {
    local t
    for t in /proc/"$1"/task/*; do
      echo -n "${t##*/}:$(awk '{print $14 + $15}' "$t/stat" 2>/dev/null || echo 0) "
    done
  }
  # shellcheck disable=SC2086
  take_turns "$ROUNDS" "$WORK/cps" cps_turn $CONN_NODES
  echo "Connections per second (wrk -c ${SUDOKU_BENCH_WRK_C:-64} ${DURATION}s, Connection: close, to nginx), $ROUNDS rounds:"
  node_rows "$WORK/cps" /s errors "server us/conn" "busiest server thread" "client us/conn" \
    "busiest client thread"
fi

# Memory per idle connection, both cores together: IDLE connections through each node to the
# sink, held by conn_hold.py after a first byte each (Shadowsocks dials only once its client has
# spoken). Each turn starts both cores afresh, so that no node's connections land in memory
# another's (or the iperf3 rows') have given back to the allocator: 64 connections held and
# released first, the resident memory read once both cores are still, then the idle set, and
# the reading taken once the sink holds every connection and both cores are still again.
IDLE=${SUDOKU_BENCH_IDLE:-1000}
IDLE_ROUNDS=${SUDOKU_BENCH_IDLE_ROUNDS:-$ROUNDS}
sink_held() { ss -Htn state established "sport = :$SINK_PORT" | wc -l; }
idle_turn() {
  local pids i
  stop_cores
  start_cores || { echo "0 0"; return; }
  pids="$SERVER_PID,$CLIENT_PID"
  hold "${SINK_FRONT[$1]}" 64 "warm-$1-$2"
  release
  settled "$SERVER_PID"
  settled "$CLIENT_PID"
  local base
  base=$(rss_kib "$pids")
  HOLD_SETTLE=0 hold "${SINK_FRONT[$1]}" "$IDLE" "idle-$1-$2"
  for i in $(seq 1 300); do
    [ "$(sink_held)" -ge "$HELD" ] && break
    sleep 0.1
  done
  settled "$SERVER_PID"
  settled "$CLIENT_PID"
  local rss at_sink
  rss=$(rss_kib "$pids")
  at_sink=$(sink_held)
  release
  echo "$(( (rss - base) * 1024 / (HELD > 0 ? HELD : 1) )) $HELD $at_sink"
}
if part idle && [ -n "$SINK_PORT" ]; then
  export HOLD_FIRST_BYTES=1
  # Taking turns as take_turns does, in this shell (a turn restarts the cores).
  : >"$WORK/idle"
  set -- $CONN_NODES
  for ((round = 0; round < IDLE_ROUNDS; round++)); do
    for ((i = 0; i < $#; i++)); do
      who=${*:$(((round + i) % $# + 1)):1}
      idle_turn "$who" "$round" >"$WORK/idle.turn"
      echo "$who $(cat "$WORK/idle.turn")" >>"$WORK/idle"
    done
  done
  stop_cores
  echo "Idle memory per connection (both cores, fresh for each turn, $IDLE held), $IDLE_ROUNDS rounds:"
  node_rows "$WORK/idle" B held "at the sink"
fi

if part tunnel && [ -x "$TUNNEL_BENCH" ]; then
  echo "HTTP-mask tunnels alone (bench_sudoku_tunnel), 64 MiB echoed, against a plain TCP echo:"
  "$TUNNEL_BENCH" --benchmark_min_time=1 2>/dev/null | python3 -c '
import re, sys
times = {}
for line in sys.stdin:
    m = re.match(r"TunnelEcho/(\w+)/real_time\s+([\d.]+) ms", line)
    if m:
        times[m.group(1)] = float(m.group(2))
plain = times.get("plain")
for mode in ("ws", "stream", "poll"):
    if plain and mode in times:
        print("  %-7s %8.1f ms  %5.2fx of plain (%.1f ms)" % (mode, times[mode], plain / times[mode], plain))
'
fi
