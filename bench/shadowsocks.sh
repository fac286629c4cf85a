#!/usr/bin/env bash
# The Shadowsocks client against shadowsocks-libev, same machine, same run, printed as ratios:
#  - the AEAD codec: sealing and opening 16 KiB writes (bench_shadowsocks_aead) against
#    `openssl speed -evp <cipher> -bytes 16384` (encrypt and -decrypt), aes-128-gcm and
#    chacha20-ietf-poly1305 (goal: at least 0.8);
#  - a forwarder: `ss_forward` (our client, header written at once) and `ss-tunnel`, both in
#    front of one ss-server that reaches an iperf3 server; iperf3 upload and download (-R)
#    through each, taking turns: throughput ratio (goal >= 1.0) and client CPU time per GiB
#    (utime+stime from /proc) ratio (goal <= 0.8);
#  - the same forwarder over v2ray-plugin with its multiplexing (WebSocket, no TLS): ss_forward
#    with its plug-in client against ss-tunnel behind an ss-v2ray-plugin client, both in front
#    of one ss-server behind an ss-v2ray-plugin server; the CPU time of ss-tunnel and its
#    plug-in client is added up (goals as above);
#  - memory: VmRSS per idle connection (IDLE connections held open through each client to a
#    sink), ss_forward against ss-tunnel, plain and over v2ray-plugin (the two processes of
#    theirs added up) (goal <= 1.0).
# Prints figures; never fails on them. Needs ss-server, ss-tunnel, iperf3, openssl, python3;
# the v2ray-plugin cases also ss-v2ray-plugin (skipped without it).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
FORWARD="$BUILD_DIR/bench/ss_forward"
CODEC="$BUILD_DIR/bench/bench_shadowsocks_aead"
DURATION=${SS_BENCH_SECONDS:-5}
ROUNDS=${SS_BENCH_ROUNDS:-3}
IDLE=${SS_BENCH_IDLE:-1000}
PASSWORD="benchmark password"
# Which parts run: any of codec, forward, idle; and which forwarders: plain, plugin.
PARTS=" ${SS_BENCH_PARTS:-codec forward idle} "
KINDS=${SS_BENCH_KINDS:-plain plugin}
command -v ss-v2ray-plugin >/dev/null || KINDS=${KINDS//plugin/}

for bin in ss-server ss-tunnel iperf3 openssl python3; do
  command -v "$bin" >/dev/null || { echo "shadowsocks.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$FORWARD" "$CODEC"; do
  [ -x "$tool" ] || { echo "shadowsocks.sh: $tool not built, skipped"; exit 0; }
done

ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

tick_ns=$((1000000000 / $(getconf CLK_TCK)))

# ---------------------------------------------------------------- codec
CODEC_SECONDS=${SS_BENCH_CODEC_SECONDS:-2}
# ours NAME OP: bytes per second of one codec case.
ours() {
  local filter="BM_Seal/$1\$"
  [ "$2" = open ] && filter="BM_Open/$1\$"
  "$CODEC" --benchmark_format=json --benchmark_min_time="$CODEC_SECONDS" \
    --benchmark_filter="$filter" 2>/dev/null | python3 -c '
import json, sys
b = json.load(sys.stdin)["benchmarks"]
print(b[0]["bytes_per_second"] if b else 0)'
}
# theirs CIPHER OP: bytes per second of `openssl speed -evp` (which counts 1000s of bytes).
theirs() {
  local flag=()
  [ "$2" = open ] && flag=(-decrypt)
  openssl speed -evp "$1" "${flag[@]}" -bytes 16384 -seconds "$CODEC_SECONDS" 2>/dev/null |
    tail -n 1 | awk '{v = $NF; sub(/k$/, "", v); print v * 1000}'
}
[[ "$PARTS" == *" codec "* ]] && {
echo "AEAD codec, 16 KiB writes, against openssl speed -evp, median of $ROUNDS rounds taking turns"
printf '%-24s %-6s %12s %14s %8s\n' method op "ours MB/s" "openssl MB/s" ratio
for pair in "aes-128-gcm aes-128-gcm aes_128_gcm" \
  "chacha20-ietf-poly1305 chacha20-poly1305 chacha20_ietf_poly1305"; do
  read -r method evp case <<<"$pair"
  for op in seal open; do
    : >"$WORK/codec"
    for round in $(seq 1 "$ROUNDS"); do
      # Alternate who goes first, so a drift in machine load favours neither.
      if [ $((round % 2)) -eq 1 ]; then
        o=$(ours "$case" "$op"); t=$(theirs "$evp" "$op")
      else
        t=$(theirs "$evp" "$op"); o=$(ours "$case" "$op")
      fi
      echo "$o $t" >>"$WORK/codec"
    done
    python3 -c '
import statistics, sys
rows = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
ours = statistics.median(r[0] for r in rows)
theirs = statistics.median(r[1] for r in rows)
ratio = statistics.median(r[0] / r[1] for r in rows if r[1] > 0)
print("%-24s %-6s %12.0f %14.0f %8.2f" % (sys.argv[2], sys.argv[3], ours / 1e6, theirs / 1e6,
      ratio))' "$WORK/codec" "$method" "$op"
  done
done
}

# ---------------------------------------------------------------- forwarder
IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
SINK_OUT="$WORK/sink.out"
python3 tests/interop/peers.py sink >"$SINK_OUT" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$SINK_OUT")


# start_pair KIND METHOD TARGET_PORT: ss-server, and in front of it ss-tunnel and ss_forward
# towards 127.0.0.1:TARGET; KIND "plugin" puts an ss-v2ray-plugin server before ss-server, an
# ss-v2ray-plugin client behind ss-tunnel and the plug-in client into ss_forward. Sets
# STARTED (every PID, for stop_pair), OURS_PID OURS_PORT, TUNNEL_PORT and THEIRS (the PIDs of
# ss-tunnel and its plug-in client, comma-separated).
start_pair() {
  local kind=$1 method=$2 target=$3 addr server_port plugin_port client_port
  local plugin_args=(-host bench.test -path /ss -localAddr 127.0.0.1 -remoteAddr 127.0.0.1)
  STARTED=()
  SERVER_PORT=$(free_port)
  ss-server -s 127.0.0.1 -p "$SERVER_PORT" -k "$PASSWORD" -m "$method" -n 65535 \
    >"$WORK/server.log" 2>&1 &
  STARTED+=($!)
  server_port=$SERVER_PORT
  if [ "$kind" = plugin ]; then
    plugin_port=$(free_port)
    ss-v2ray-plugin -server "${plugin_args[@]}" -localPort "$plugin_port" \
      -remotePort "$SERVER_PORT" -loglevel none >"$WORK/plugin-server.log" 2>&1 &
    STARTED+=($!)
    wait_accepting "$plugin_port"
    client_port=$(free_port)
    ss-v2ray-plugin "${plugin_args[@]}" -localPort "$client_port" -remotePort "$plugin_port" \
      -mux 1 -loglevel none >"$WORK/plugin-client.log" 2>&1 &
    local plugin_client=$!
    STARTED+=("$plugin_client")
    wait_accepting "$client_port"
    server_port=$client_port
  fi
  TUNNEL_PORT=$(free_port)
  ss-tunnel -s 127.0.0.1 -p "$server_port" -b 127.0.0.1 -l "$TUNNEL_PORT" -k "$PASSWORD" \
    -m "$method" -n 65535 -L "127.0.0.1:$target" >"$WORK/tunnel.log" 2>&1 &
  STARTED+=($!)
  THEIRS=$!
  [ "$kind" = plugin ] && THEIRS="$THEIRS,$plugin_client"
  if [ "$kind" = plugin ]; then
    "$FORWARD" 127.0.0.1:0 "127.0.0.1:$plugin_port" "$method" "$PASSWORD" "127.0.0.1:$target" \
      v2ray-plugin bench.test /ss >"$WORK/ours.out" 2>"$WORK/ours.err" &
  else
    "$FORWARD" 127.0.0.1:0 "127.0.0.1:$SERVER_PORT" "$method" "$PASSWORD" "127.0.0.1:$target" \
      >"$WORK/ours.out" 2>"$WORK/ours.err" &
  fi
  OURS_PID=$!
  STARTED+=("$OURS_PID")
  PIDS+=("${STARTED[@]}")
  addr=$(first_line "$WORK/ours.out")
  OURS_PORT=${addr##*:}
  # Measure only once every hop accepts: a round against a peer still starting counts nothing.
  wait_accepting "$SERVER_PORT"
  wait_accepting "$TUNNEL_PORT"
  wait_accepting "$OURS_PORT"
}

# run PORT PIDS [-R]: prints "bits_per_second bytes cpu_ticks" (zeros when iperf3 failed).
run() {
  local port=$1 pid=$2
  shift 2
  iperf_run "$port" "$pid" 0 -t "$DURATION" "$@"
}

[[ "$PARTS" == *" forward "* ]] && for kind in $KINDS; do
echo
if [ "$kind" = plugin ]; then
  echo "forwarder over v2ray-plugin (mux, ws) through ss-v2ray-plugin and ss-server, iperf3 1" \
    "stream, median of $ROUNDS rounds of ${DURATION}s, ss_forward and ss-tunnel +" \
    "ss-v2ray-plugin taking turns (their CPU added up)"
else
  echo "forwarder through ss-server, iperf3 1 stream, median of $ROUNDS rounds of ${DURATION}s," \
    "ss_forward and ss-tunnel taking turns"
fi
printf '%-24s %-5s %11s %11s %8s %14s %14s %8s\n' method dir "ours Gb/s" "tunnel Gb/s" ratio \
  "ours ms/GiB" "tunnel ms/GiB" ratio
for method in aes-128-gcm chacha20-ietf-poly1305; do
  start_pair "$kind" "$method" "$IPERF_PORT"
  for dir in up down; do
    flag=()
    [ "$dir" = down ] && flag=(-R)
    : >"$WORK/rounds"
    for round in $(seq 1 "$ROUNDS"); do
      if [ $((round % 2)) -eq 1 ]; then
        echo "ours $(run "$OURS_PORT" "$OURS_PID" "${flag[@]}")" >>"$WORK/rounds"
        echo "tunnel $(run "$TUNNEL_PORT" "$THEIRS" "${flag[@]}")" >>"$WORK/rounds"
      else
        echo "tunnel $(run "$TUNNEL_PORT" "$THEIRS" "${flag[@]}")" >>"$WORK/rounds"
        echo "ours $(run "$OURS_PORT" "$OURS_PID" "${flag[@]}")" >>"$WORK/rounds"
      fi
    done
    python3 -c '
import statistics, sys
tick_ns = float(sys.argv[2])
runs = {"ours": [], "tunnel": []}
for line in open(sys.argv[1]):
    who, bps, nbytes, ticks = line.split()
    runs[who].append((float(bps), float(ticks) * tick_ns / 1e6 / (float(nbytes) / 2**30)))
o_bps = statistics.median(r[0] for r in runs["ours"])
t_bps = statistics.median(r[0] for r in runs["tunnel"])
o_cpu = statistics.median(r[1] for r in runs["ours"])
t_cpu = statistics.median(r[1] for r in runs["tunnel"])
print("%-24s %-5s %11.2f %11.2f %8.2f %14.0f %14.0f %8.2f" % (sys.argv[3], sys.argv[4],
      o_bps / 1e9, t_bps / 1e9, o_bps / t_bps if t_bps else float("nan"), o_cpu, t_cpu,
      o_cpu / t_cpu if t_cpu else float("nan")))' "$WORK/rounds" "$tick_ns" "$method" "$dir"
  done
  stop_pair
done
done

# ---------------------------------------------------------------- idle memory
[[ "$PARTS" == *" idle "* ]] && for kind in $KINDS; do
echo
label="through each client"
[ "$kind" = plugin ] && label="over v2ray-plugin (ss-tunnel and its plug-in client added up)"
echo "memory per idle connection (VmRSS), $IDLE connections $label to a sink"
for method in aes-128-gcm chacha20-ietf-poly1305; do
  start_pair "$kind" "$method" "$SINK_PORT"
  line="$method:"
  for who in ours tunnel; do
    if [ "$who" = ours ]; then pid=$OURS_PID port=$OURS_PORT; else pid=$THEIRS port=$TUNNEL_PORT; fi
    idle_per_conn "$pid" "$port" "$kind.$who.$method" "$IDLE"
    eval "${who}_per=$IDLE_PER"
    line="$line $who $HELD conns ${IDLE_BASE}->${IDLE_RSS} KiB = $IDLE_PER B/conn;"
  done
  echo "$line ratio $(python3 -c "import sys; o, t = map(float, sys.argv[1:]); print('%.2f' % (o / t) if t > 0 else 'nan')" "$ours_per" "$tunnel_per")"
  stop_pair
done
done
