#!/usr/bin/env bash
# TUIC through the core, same machine, same run, two tessikCore processes (a client whose
# `tunnels` forward to iperf3 through a TUIC v5 node, and a server running "tuic-server"):
#  - TCP: one iperf3 stream each way through the forward, against our plain QUIC stream (one
#    download by quic_peer, the QUIC bench's pair) of TUIC_BENCH_BYTES (1 GB); throughput ratio
#    TUIC/QUIC (goal: at least 0.9) and the CPU seconds per GB of both ends beside it;
#  - UDP, native relay mode: iperf3 -u -b 0 -l 1200 with 1 and 4 streams through the forward,
#    against v2ray's UDP over VMess (a dokodemo-door inbound of a v2ray client to a v2ray VMess
#    server); packets per second delivered, ratio TUIC/VMess (goal: at least 1.5 at no higher
#    loss), each side's loss and the packets per second iperf3 offered it; beneath, a ceiling
#    row: iperf3 straight to its server with the same flags, what the sender offers at all.
#    One iperf3 process sends all its streams from one thread, so a "4x1" row set beside them
#    runs four iperf3 clients of one stream each at once, each to a one-off server of its own
#    through a forward (and a dokodemo-door) of its own, summed: the same load from four
#    sending threads;
#  - BLAKE3: the engine's (blake3_sum) against `b3sum --num-threads 1` over 256 MiB on tmpfs,
#    MB/s and ratio (reported).
# Rounds (TUIC_BENCH_ROUNDS, 3) take turns; medians. TUIC_BENCH_PARTS picks among "tcp udp
# blake3" (all by default), TUIC_BENCH_UDP_STREAMS among the UDP row sets "1 4 4x1". Prints figures; never fails on them.
# Needs iperf3, openssl, python3; v2ray for the UDP comparison and b3sum for the BLAKE3 one.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
QUIC_PEER="$BUILD_DIR/bench/quic_peer"
BLAKE3_SUM="$BUILD_DIR/bench/blake3_sum"
BYTES=${TUIC_BENCH_BYTES:-1000000000}
SECONDS_PER_RUN=${TUIC_BENCH_SECONDS:-4}
ROUNDS=${TUIC_BENCH_ROUNDS:-3}
PARTS=" ${TUIC_BENCH_PARTS:-tcp udp blake3} "
UDP_SETS=${TUIC_BENCH_UDP_STREAMS:-1 4 4x1}
UUID=3f1c2a9e-8d47-4b6a-9c15-2e7d0b8a4f61
PASSWORD=bench-pass

for bin in iperf3 openssl python3; do
  command -v "$bin" >/dev/null || { echo "tuic.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$QUIC_PEER"; do
  [ -x "$tool" ] || { echo "tuic.sh: $tool not built, skipped"; exit 0; }
done

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
HZ=$(getconf CLK_TCK)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

# The TCP runs share one iperf3 server; each UDP run gets one-off servers of its own on
# UDP_PORTS (udp_turn). A flooded UDP run can end without its server noticing, which then
# stays "busy running a test": one shared server used to turn every later UDP run into 0 pps.
IPERF_PORT=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >"$WORK/iperf3.log" 2>&1 &
PIDS+=($!)
# The 4x1 rows use four of each: server ports, TUIC forwards, dokodemo-doors; the -P rows
# use the first.
UDP_PORTS=() FORWARDS=()
for _ in 1 2 3 4; do UDP_PORTS+=("$(free_port)"); FORWARDS+=("$(free_port)"); done
wait_accepting "$IPERF_PORT"

# ---------------------------------------------------------------- TUIC: server and client
TUIC_PORT=$(free_port)
cat >"$WORK/server.yaml" <<EOF
mixed-port: $(free_port)
log-level: warning
tuic-server:
  enable: true
  listen: "127.0.0.1:$TUIC_PORT"
  users: {$UUID: $PASSWORD}
  certificate: |
$(sed 's/^/    /' "$WORK/cert.pem")
  private-key: |
$(sed 's/^/    /' "$WORK/key.pem")
rules:
  - MATCH,DIRECT
EOF
start_core "$CORE" "$WORK/server.yaml" "" .server || { echo "tuic.sh: skipped"; exit 0; }
SERVER_PID=$CORE_PID
# The TUIC server is up once its UDP port is taken.
udp_taken() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", int(sys.argv[1]))); sys.exit(1)
except OSError:
    sys.exit(0)' "$1"
}
for _ in $(seq 1 200); do
  udp_taken "$TUIC_PORT" && break
  sleep 0.05
done
udp_taken "$TUIC_PORT" ||
  { echo "tuic.sh: the TUIC server did not start:"; tail -5 "$WORK/core.server.out"; exit 0; }
FORWARD=$(free_port)
cat >"$WORK/client.yaml" <<EOF
mixed-port: $(free_port)
log-level: warning
proxies:
  - {name: t5, type: tuic, server: 127.0.0.1, port: $TUIC_PORT, uuid: $UUID,
     password: $PASSWORD, skip-cert-verify: true, udp-relay-mode: native}
tunnels:
  - tcp,127.0.0.1:$FORWARD,127.0.0.1:$IPERF_PORT,t5
$(for k in 0 1 2 3; do
  echo "  - tcp,127.0.0.1:${FORWARDS[k]},127.0.0.1:${UDP_PORTS[k]},t5"
  echo "  - udp,127.0.0.1:${FORWARDS[k]},127.0.0.1:${UDP_PORTS[k]},t5"
done)
rules:
  - MATCH,DIRECT
EOF
start_core "$CORE" "$WORK/client.yaml" "$FORWARD" .client || { echo "tuic.sh: skipped"; exit 0; }
CLIENT_PID=$CORE_PID

# ---------------------------------------------------------------- QUIC: our plain stream
QUIC_PORT=$(free_port)
"$QUIC_PEER" server "$QUIC_PORT" "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/quic_peer.log" 2>&1 &
QUIC_SERVER=$!
PIDS+=($QUIC_SERVER)
sleep 0.5

# tcp_turn WHO: one TCP measurement; prints "bits_per_second cpu_seconds_per_GB".
tcp_turn() {
  case $1 in
    tuic-up|tuic-down)
      local dir=()
      [ "$1" = tuic-down ] && dir=(-R)
      iperf_run "$FORWARD" "$SERVER_PID,$CLIENT_PID" 0 -t "$SECONDS_PER_RUN" "${dir[@]}" |
        awk -v hz="$HZ" '{ if ($2 > 0) printf "%s %.3f\n", $1, $3 / hz / ($2 / 1e9); else print 0, 0 }'
      ;;
    quic)
      quic_peer_turn "$QUIC_SERVER" "$QUIC_PORT" "$BYTES" s/GB
      ;;
  esac
}

if [[ $PARTS == *" tcp "* ]]; then
take_turns "$ROUNDS" "$WORK/tcp" tcp_turn tuic-up tuic-down quic
echo "TCP, one stream, through a tunnels forward of the core (medians of $ROUNDS rounds)"
python3 - "$WORK/tcp" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    who, bps, cpu = line.split()
    if float(bps) > 0:
        rows.setdefault(who, []).append((float(bps), float(cpu)))
def med(who, i):
    return statistics.median(r[i] for r in rows[who]) if who in rows else 0
q = med("quic", 0)
print("  %-10s %10s %12s %8s" % ("", "Gbit/s", "CPU s/GB", "vs QUIC"))
for who in ("tuic-up", "tuic-down", "quic"):
    bps, cpu = med(who, 0), med(who, 1)
    print("  %-10s %10.2f %12.2f %8s" % (who, bps / 1e9, cpu,
                                         "%.2f" % (bps / q) if q else "nan"))
PY
fi

# ---------------------------------------------------------------- UDP: v2ray's VMess
have_v2ray=0
if [[ $PARTS == *" udp "* ]] && command -v v2ray >/dev/null; then
  have_v2ray=1
  V2_SERVER=$(free_port)
  DOORS=()
  for _ in 1 2 3 4; do DOORS+=("$(free_port)"); done
  doors=""
  for k in 0 1 2 3; do
    doors+="${doors:+,
  }{\"listen\": \"127.0.0.1\", \"port\": ${DOORS[k]}, \"protocol\": \"dokodemo-door\",
   \"settings\": {\"address\": \"127.0.0.1\", \"port\": ${UDP_PORTS[k]}, \"network\": \"tcp,udp\"}}"
  done
  cat >"$WORK/v2server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": $V2_SERVER, "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  cat >"$WORK/v2client.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [$doors],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1",
   "port": $V2_SERVER, "users": [{"id": "$UUID", "alterId": 0, "security": "aes-128-gcm"}]}]}}]}
JSON
  v2ray -config "$WORK/v2server.json" >"$WORK/v2server.out" 2>&1 &
  V2S_PID=$!
  PIDS+=($V2S_PID)
  v2ray -config "$WORK/v2client.json" >"$WORK/v2client.out" 2>&1 &
  V2C_PID=$!
  PIDS+=($V2C_PID)
  wait_accepting "$V2_SERVER"
  for k in 0 1 2 3; do wait_accepting "${DOORS[k]}"; done
fi

# udp_turn WHO: prints "delivered_pps loss_percent offered_pps", or "failed" (iperf3's own
# error on stderr) for a run that gave no result: such a run is left out of the medians.
# "direct" is iperf3 straight to its server, no core between. UDP_STREAMS is "1" or "4" (one
# iperf3 client, -P that many) or "4x1" (four clients of one stream each at once, each to its
# own server, summed: packets and losses added, loss as their share of all packets sent).
udp_turn() {
  local ports servers=() clients=() k n=1 streams=$UDP_STREAMS
  case $1 in
    tuic) ports=("${FORWARDS[@]}") ;;
    vmess) ports=("${DOORS[@]}") ;;
    direct) ports=("${UDP_PORTS[@]}") ;;
  esac
  [ "$streams" = 4x1 ] && { n=4; streams=1; }
  for ((k = 0; k < n; k++)); do
    # Waited for without a probe connection: that would count as its one test.
    iperf3 -s -1 -B 127.0.0.1 -p "${UDP_PORTS[k]}" >"$WORK/iperf3-udp.$k.log" 2>&1 &
    servers+=($!)
  done
  # Its "Server listening" sits in stdio's buffer when written to a file: ready once its
  # control port listens.
  for ((k = 0; k < n; k++)); do wait_listening "${UDP_PORTS[k]}"; done
  for ((k = 0; k < n; k++)); do
    timeout $((SECONDS_PER_RUN + 30)) iperf3 -c 127.0.0.1 -p "${ports[k]}" -u -b 0 -l 1200 \
      -P "$streams" -t "$SECONDS_PER_RUN" -J >"$WORK/udp-client.$k.json" 2>/dev/null &
    clients+=($!)
  done
  for k in "${clients[@]}"; do wait "$k"; done
  python3 - "$1" "$WORK"/udp-client.*.json <<'PY'
import json, sys
who = sys.argv[1]
got = packets = lost = 0
pps = offered = 0.0
try:
    for path in sys.argv[2:]:
        run = None
        run = json.load(open(path))
        s = run["end"]["sum"]
        packets += s["packets"]
        lost += s["lost_packets"]
        pps += (s["packets"] - s["lost_packets"]) / s["seconds"]
        offered += s["packets"] / s["seconds"]
    print("%.0f %.2f %.0f" % (pps, 100.0 * lost / packets, offered))
except (ValueError, KeyError, ZeroDivisionError, OSError):
    why = run.get("error", "no result") if isinstance(run, dict) else "no output"
    print("  %s: UDP run failed: %s" % (who, why), file=sys.stderr)
    print("failed")
PY
  rm -f "$WORK"/udp-client.*.json
  for k in "${servers[@]}"; do
    kill "$k" 2>/dev/null
    wait "$k" 2>/dev/null
  done
}

if [[ $PARTS == *" udp "* ]]; then
echo "UDP, native relay mode, iperf3 -u -b 0 -l 1200 (medians of $ROUNDS rounds)"
printf '  %-8s %12s %8s %10s %12s %8s %10s %8s\n' streams "tuic pps" loss offered \
  "vmess pps" loss offered ratio
for UDP_STREAMS in $UDP_SETS; do
  if [ "$have_v2ray" = 1 ]; then
    take_turns "$ROUNDS" "$WORK/udp" udp_turn tuic vmess direct
  else
    take_turns "$ROUNDS" "$WORK/udp" udp_turn tuic direct
  fi
  python3 - "$WORK/udp" "$UDP_STREAMS" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    fields = line.split()
    if len(fields) == 4:
        rows.setdefault(fields[0], []).append([float(f) for f in fields[1:]])
def med(who, i):
    return statistics.median(r[i] for r in rows[who]) if who in rows else 0
t, v = med("tuic", 0), med("vmess", 0)
print("  %-8s %12.0f %7.2f%% %10.0f %12.0f %7.2f%% %10.0f %8s" % (
    sys.argv[2], t, med("tuic", 1), med("tuic", 2), v, med("vmess", 1), med("vmess", 2),
    "%.2f" % (t / v) if v else "nan"))
print("  %-8s %12.0f %7.2f%% %10.0f   (ceiling: iperf3 straight to its server)" % (
    "direct", med("direct", 0), med("direct", 1), med("direct", 2)))
PY
done
fi

# ---------------------------------------------------------------- BLAKE3
if [[ $PARTS != *" blake3 "* ]]; then
  :
elif command -v b3sum >/dev/null && [ -x "$BLAKE3_SUM" ]; then
  SHM=$(mktemp -d /dev/shm/tuicbench.XXXXXX)
  head -c $((256 << 20)) /dev/urandom >"$SHM/blob"
  ours=$("$BLAKE3_SUM" "$SHM/blob")
  start=$(date +%s.%N)
  theirs=$(b3sum --num-threads 1 --no-names "$SHM/blob")
  end=$(date +%s.%N)
  rm -rf "$SHM"
  python3 - "$ours" "$theirs" "$start" "$end" <<'PY'
import sys
digest, size, secs = sys.argv[1].split()
theirs = sys.argv[2].strip()
b3 = float(sys.argv[4]) - float(sys.argv[3])
size = float(size)
print("BLAKE3 over %d MiB: ours %.0f MB/s, b3sum --num-threads 1 %.0f MB/s, ratio %.2f%s"
      % (size / 2**20, size / float(secs) / 1e6, size / b3 / 1e6, b3 / float(secs),
         "" if digest == theirs else "  (DIGESTS DIFFER)"))
PY
else
  echo "BLAKE3: b3sum or blake3_sum missing, skipped"
fi
