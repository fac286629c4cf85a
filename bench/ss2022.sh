#!/usr/bin/env bash
# Shadowsocks 2022 through our client and our server, same machine, same run, as ratios:
#  - throughput: iperf3 (1 and 8 streams, upload) through `ss_forward` (our client) and
#    `inbound_proxy` running our primary Shadowsocks server, 2022-blake3-aes-128-gcm against
#    our aes-128-gcm (goal >= 1.0);
#  - CPU time per GiB of our client and server added up at 2022-blake3-aes-128-gcm against
#    ss-tunnel and ss-server added up at aes-128-gcm (goal <= 0.8);
#  - one MB/s line per further method our pair speaks (no goal).
# Runs take turns (ours 2022, ours aes-128-gcm, theirs) so a drift in machine load favours
# none. Prints figures; never fails on them. Needs iperf3, python3, ss-server and ss-tunnel.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
FORWARD="$BUILD_DIR/bench/ss_forward"
SERVER="$BUILD_DIR/bench/inbound_proxy"
DURATION=${SS2022_BENCH_SECONDS:-5}
ROUNDS=${SS2022_BENCH_ROUNDS:-3}
PASSWORD="benchmark password"
KEY16="AAECAwQFBgcICQoLDA0ODw=="
KEY32="AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="

for bin in iperf3 python3 ss-server ss-tunnel; do
  command -v "$bin" >/dev/null || { echo "ss2022.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$FORWARD" "$SERVER"; do
  [ -x "$tool" ] || { echo "ss2022.sh: $tool not built, skipped"; exit 0; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
tick_ns=$((1000000000 / $(getconf CLK_TCK)))

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
wait_accepting "$IPERF_PORT"

# start_ours METHOD PASSWORD: our server and our client in front of it, towards iperf3. Sets
# STARTED, PAIR_PIDS (both, comma-separated) and PAIR_PORT.
start_ours() {
  local method=$1 password=$2 server_port addr
  STARTED=()
  server_port=$(free_port)
  "$SERVER" "ss,$method,$password=127.0.0.1:$server_port" >"$WORK/server.out" 2>"$WORK/server.err" &
  STARTED+=($!)
  local server_pid=$!
  wait_accepting "$server_port"
  "$FORWARD" 127.0.0.1:0 "127.0.0.1:$server_port" "$method" "$password" \
    "127.0.0.1:$IPERF_PORT" >"$WORK/ours.out" 2>"$WORK/ours.err" &
  STARTED+=($!)
  PAIR_PIDS="$!,$server_pid"
  addr=$(first_line "$WORK/ours.out")
  PAIR_PORT=${addr##*:}
  wait_accepting "$PAIR_PORT"
  PIDS+=("${STARTED[@]}")
}
# start_theirs METHOD: ss-server and ss-tunnel in front of it.
start_theirs() {
  local method=$1 server_port
  STARTED=()
  server_port=$(free_port)
  ss-server -s 127.0.0.1 -p "$server_port" -k "$PASSWORD" -m "$method" -n 65535 \
    >"$WORK/ss-server.log" 2>&1 &
  STARTED+=($!)
  local server_pid=$!
  PAIR_PORT=$(free_port)
  ss-tunnel -s 127.0.0.1 -p "$server_port" -b 127.0.0.1 -l "$PAIR_PORT" -k "$PASSWORD" \
    -m "$method" -n 65535 -L "127.0.0.1:$IPERF_PORT" >"$WORK/ss-tunnel.log" 2>&1 &
  STARTED+=($!)
  PAIR_PIDS="$!,$server_pid"
  wait_accepting "$server_port"
  wait_accepting "$PAIR_PORT"
  PIDS+=("${STARTED[@]}")
}
# measure WHO STREAMS: one iperf3 run through the running pair, appended to $WORK/rounds.
measure() {
  echo "$1 $(iperf_run "$PAIR_PORT" "$PAIR_PIDS" 0 -t "$DURATION" -P "$2")" >>"$WORK/rounds"
}

for streams in 1 8; do
  : >"$WORK/rounds"
  for round in $(seq 1 "$ROUNDS"); do
    start_ours 2022-blake3-aes-128-gcm "$KEY16"; measure ours2022 "$streams"; stop_pair
    start_ours aes-128-gcm "$PASSWORD"; measure ours "$streams"; stop_pair
    start_theirs aes-128-gcm; measure theirs "$streams"; stop_pair
  done
  echo
  echo "iperf3 $streams stream(s), median of $ROUNDS rounds of ${DURATION}s; CPU of client and server added up"
  python3 -c '
import statistics, sys
tick_ns = float(sys.argv[2])
runs = {}
for line in open(sys.argv[1]):
    who, bps, nbytes, ticks = line.split()
    runs.setdefault(who, []).append(
        (float(bps), float(ticks) * tick_ns / 1e6 / max(float(nbytes) / 2**30, 1e-9)))
med = {w: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
       for w, v in runs.items()}
for who, label in (("ours2022", "ours 2022-blake3-aes-128-gcm"), ("ours", "ours aes-128-gcm"),
                   ("theirs", "ss-tunnel+ss-server aes-128-gcm")):
    bps, cpu = med[who]
    print("  %-34s %8.2f Gb/s %8.0f ms/GiB" % (label, bps / 1e9, cpu))
def ratio(a, b):
    return a / b if b else float("nan")
print("  throughput 2022 / our aes-128-gcm:     %.2f (goal >= 1.0)" %
      ratio(med["ours2022"][0], med["ours"][0]))
print("  CPU/GiB 2022 ours / theirs aes-128-gcm: %.2f (goal <= 0.8)" %
      ratio(med["ours2022"][1], med["theirs"][1]))' "$WORK/rounds" "$tick_ns"
done

echo
echo "further methods through our pair, iperf3 1 stream, ${DURATION}s (no goal)"
for pair in "2022-blake3-aes-256-gcm $KEY32" "2022-blake3-aes-128-ccm $KEY16" \
  "2022-blake3-chacha20-poly1305 $KEY32" "2022-blake3-chacha8-poly1305 $KEY32" \
  "xchacha8-ietf-poly1305 $PASSWORD" "chacha8-ietf-poly1305 $PASSWORD" \
  "aes-128-gcm-siv $PASSWORD" "aes-256-gcm-siv $PASSWORD" "aegis-128l $PASSWORD" \
  "aegis-256 $PASSWORD" "ascon128 $PASSWORD" "ascon128a $PASSWORD" "lea-128-gcm $PASSWORD" \
  "lea-192-gcm $PASSWORD" "lea-256-gcm $PASSWORD"; do
  read -r method password <<<"$pair"
  start_ours "$method" "$password"
  read -r bps _ _ <<<"$(iperf_run "$PAIR_PORT" "$PAIR_PIDS" 0 -t "$DURATION")"
  stop_pair
  python3 -c 'import sys; print("  %-32s %8.0f MB/s" % (sys.argv[1], float(sys.argv[2]) / 8e6))' \
    "$method" "$bps"
done
