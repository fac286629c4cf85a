#!/usr/bin/env bash
# MASQUE through the adapter's user-space stack against our plain QUIC stream, same machine,
# same run, as ratios: our client (the engine's port forward, the tunnel and the "masque"
# adapter: `tunnel_forward --proxy`) into our CONNECT-IP server (bench/tools/masque_server),
# whose tunnel ends in a TUN device with iperf3 behind it, all in a network namespace made for
# the run:
#  - one iperf3 stream, upload and download, over HTTP/3 and over HTTP/2, with the CPU per GiB
#    of client and server added up beside each;
#  - our plain QUIC stream (quic_peer, one download of MASQUE_BENCH_BYTES) in the same namespace;
#    the ratio MASQUE / plain QUIC is reported.
# Prints figures; never fails on them. Needs root, iperf3, openssl and python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
SERVER="$BUILD_DIR/bench/masque_server"
TUNNEL="$BUILD_DIR/bench/tunnel_forward"
QUIC_PEER="$BUILD_DIR/bench/quic_peer"
DURATION=${MASQUE_BENCH_SECONDS:-4}
ROUNDS=${MASQUE_BENCH_ROUNDS:-3}
BYTES=${MASQUE_BENCH_BYTES:-500000000}

if [ "${MASQUE_BENCH_INSIDE:-}" != 1 ]; then
  for bin in iperf3 openssl python3 ip; do
    command -v "$bin" >/dev/null || { echo "masque.sh: $bin missing, skipped"; exit 0; }
  done
  for tool in "$SERVER" "$TUNNEL" "$QUIC_PEER"; do
    [ -x "$tool" ] || { echo "masque.sh: $tool not built, skipped"; exit 0; }
  done
  [ "$(id -u)" = 0 ] || { echo "masque.sh: needs root (a network namespace), skipped"; exit 0; }
  NS="tessik-bench-masque-$$"
  ip netns add "$NS" || { echo "masque.sh: no network namespace, skipped"; exit 0; }
  # The namespace goes with the run, also when the run is interrupted.
  trap 'ip netns del "$NS" 2>/dev/null' EXIT
  ip -n "$NS" link set lo up
  MASQUE_BENCH_INSIDE=1 BUILD_DIR="$BUILD_DIR" ip netns exec "$NS" bash "$0"
  exit $?
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
HZ=$(getconf CLK_TCK)
TUN_ADDR=10.78.0.1

"$SERVER" mqb0 >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
PIDS+=($SERVER_PID)
read -r _ H3_PORT _ H2_PORT _ SERVER_KEY <<<"$(first_line "$WORK/server.out")"
[ -n "${SERVER_KEY:-}" ] || { echo "masque.sh: the server did not start, skipped"; exit 0; }
ip addr add "$TUN_ADDR/24" dev mqb0
# A device queue that holds the stack's receive window (1 MiB): it drops no burst of it.
ip link set mqb0 mtu 1280 txqueuelen 1000 up

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B "$TUN_ADDR" >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 1 100); do
  ss -Hltn "sport = :$IPERF_PORT" | grep -q . && break
  sleep 0.05
done

CLIENT_KEY=$(openssl ecparam -name prime256v1 -genkey -noout -outform DER | base64 -w0)
# proxy WHO: the proxy map of our client over HTTP/3 (h3) or HTTP/2 (h2).
proxy() {
  # Each carrier has an address of its own: the server's replies find their tunnel by it.
  local port=$H3_PORT network="" CLIENT_IP=10.78.0.2
  [ "$1" = h2 ] && port=$H2_PORT network=h2 CLIENT_IP=10.78.0.3
  echo "{\"type\":\"masque\",\"name\":\"mq-$1\",\"server\":\"127.0.0.1\",\"port\":$port,\"private-key\":\"$CLIENT_KEY\",\"public-key\":\"$SERVER_KEY\",\"ip\":\"$CLIENT_IP\",\"uri\":\"https://masque.test/\",\"sni\":\"masque.test\",\"network\":\"$network\"}"
}
declare -A FWD_PORT FWD_PID
for who in h3 h2; do
  "$TUNNEL" --proxy "$(proxy "$who")" 127.0.0.1:0 "$TUN_ADDR:$IPERF_PORT" >"$WORK/fwd.$who" \
    2>/dev/null &
  FWD_PID[$who]=$!
  PIDS+=($!)
  FWD_PORT[$who]=$(first_line "$WORK/fwd.$who" | sed 's/.*://')
  wait_listening "${FWD_PORT[$who]}"
done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -addext subjectAltName=DNS:bench.test,DNS:localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
QUIC_PORT=$(free_port)
"$QUIC_PEER" server "$QUIC_PORT" "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/quic_peer.log" 2>&1 &
QUIC_SERVER=$!
PIDS+=($QUIC_SERVER)
wait_udp_bound "$QUIC_PORT" || true

# turn WHO: one measurement; prints "bits_per_second cpu_ms_per_GiB" (client and server).
turn() {
  local who=${1%-*} dir=${1##*-}
  if [ "$who" = quic ]; then
    quic_peer_turn "$QUIC_SERVER" "$QUIC_PORT" "$BYTES" ms/GiB
    return
  fi
  local reverse=()
  [ "$dir" = down ] && reverse=(-R)
  iperf_run "${FWD_PORT[$who]}" "${FWD_PID[$who]},$SERVER_PID" 0 -t "$DURATION" "${reverse[@]}" |
    awk -v hz="$HZ" '{ if ($1 > 0) printf "%s %.0f\n", $1, $3 / hz * 1000 / ($2 / 2^30); else print 0, 0 }'
}

take_turns "$ROUNDS" "$WORK/rounds" turn h3-up h3-down h2-up h2-down quic-down
python3 - "$WORK/rounds" "$ROUNDS" "$DURATION" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    who, bps, cpu = line.split()
    if float(bps) > 0:
        runs.setdefault(who, []).append((float(bps), float(cpu)))
med = {w: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v))
       for w, v in runs.items()}
print("one stream, median of %s rounds of %ss (client and server CPU added up)" %
      (sys.argv[2], sys.argv[3]))
names = {"h3": "MASQUE HTTP/3", "h2": "MASQUE HTTP/2", "quic": "plain QUIC stream"}
def ratio(a, b):
    a, b = med.get(a, (0, 0))[0], med.get(b, (0, 0))[0]
    return "%.2f" % (a / b) if b else "nan"
for d in ("up", "down"):
    for who in ("h3", "h2", "quic"):
        if who + "-" + d not in med:
            continue
        bps, cpu = med[who + "-" + d]
        print("  %-4s %-18s %8.3f Gb/s %8.0f ms/GiB" % (d, names[who], bps / 1e9, cpu))
print("  MASQUE HTTP/3 / plain QUIC stream: down %s, up %s (reported)" %
      (ratio("h3-down", "quic-down"), ratio("h3-up", "quic-down")))
print("  MASQUE HTTP/2 / plain QUIC stream: down %s, up %s (reported)" %
      (ratio("h2-down", "quic-down"), ratio("h2-up", "quic-down")))
PY
