#!/usr/bin/env bash
# The trust tunnel against Trojan and against a plain QUIC stream, our own client (the engine's
# port forward, the tunnel and the adapter: `tunnel_forward --proxy`) into our own server
# (tessikCore's "trusttunnel" listener on TCP and UDP and its "trojan" listener, one test
# certificate), same machine, same run, as ratios:
#  - one iperf3 stream, upload and download, rounds taking turns: the trust tunnel over HTTP/2
#    / Trojan (goal: at least 0.9), over HTTP/3 / Trojan (reported), with the CPU per GiB of
#    client and server added up beside each;
#  - HTTP/3's download against our plain QUIC stream (quic_peer, one download of
#    TRUSTTUNNEL_BENCH_BYTES), reported.
# Prints figures; never fails on them. Needs iperf3, openssl and python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
TUNNEL="$BUILD_DIR/bench/tunnel_forward"
QUIC_PEER="$BUILD_DIR/bench/quic_peer"
DURATION=${TRUSTTUNNEL_BENCH_SECONDS:-4}
ROUNDS=${TRUSTTUNNEL_BENCH_ROUNDS:-3}
BYTES=${TRUSTTUNNEL_BENCH_BYTES:-1000000000}
PASSWORD="benchmark password"

for bin in iperf3 openssl python3; do
  command -v "$bin" >/dev/null || { echo "trusttunnel.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$TUNNEL" "$QUIC_PEER"; do
  [ -x "$tool" ] || { echo "trusttunnel.sh: $tool not built, skipped"; exit 0; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
HZ=$(getconf CLK_TCK)

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
wait_accepting "$IPERF_PORT"

CORE_HOME="$WORK/home/velmora"
mkdir -p "$CORE_HOME"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench.test -addext subjectAltName=DNS:bench.test,DNS:localhost \
  -keyout "$CORE_HOME/key.pem" -out "$CORE_HOME/cert.pem" >/dev/null 2>&1
TT_PORT=$(free_port)
TJ_PORT=$(free_port)
cat >"$WORK/profile.yaml" <<YAML
allow-lan: false
mode: rule
log-level: warning
listeners:
  - {name: tt-in, type: trusttunnel, listen: 127.0.0.1, port: $TT_PORT, network: [tcp, udp],
     users: [{username: bench, password: "$PASSWORD"}],
     certificate: $CORE_HOME/cert.pem, private-key: $CORE_HOME/key.pem}
  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: $TJ_PORT,
     users: [{username: bench, password: "$PASSWORD"}],
     certificate: $CORE_HOME/cert.pem, private-key: $CORE_HOME/key.pem}
rules:
  - MATCH,DIRECT
YAML
if ! start_core "$CORE" "$WORK/profile.yaml"; then
  echo "trusttunnel.sh: skipped"
  exit 0
fi
for port in "$TT_PORT" "$TJ_PORT"; do
  wait_accepting "$port" || { echo "trusttunnel.sh: a listener does not accept, skipped"; exit 0; }
done

# proxy WHO: the proxy map of our client for WHO.
proxy() {
  local tt="\"type\":\"trusttunnel\",\"server\":\"127.0.0.1\",\"port\":$TT_PORT,\"username\":\"bench\",\"password\":\"$PASSWORD\",\"sni\":\"bench.test\",\"skip-cert-verify\":true"
  case $1 in
    h2) echo "{$tt,\"name\":\"tt-h2\"}" ;;
    h3) echo "{$tt,\"name\":\"tt-h3\",\"quic\":true}" ;;
    trojan) echo "{\"type\":\"trojan\",\"name\":\"tj\",\"server\":\"127.0.0.1\",\"port\":$TJ_PORT,\"password\":\"$PASSWORD\",\"sni\":\"bench.test\",\"skip-cert-verify\":true}" ;;
  esac
}
# forward WHO: our client's port forward to iperf3 through WHO; sets FWD_PORT and FWD_PID.
declare -A FWD_PORT FWD_PID
for who in h2 h3 trojan; do
  "$TUNNEL" --proxy "$(proxy "$who")" 127.0.0.1:0 "127.0.0.1:$IPERF_PORT" >"$WORK/fwd.$who" \
    2>/dev/null &
  FWD_PID[$who]=$!
  PIDS+=($!)
  FWD_PORT[$who]=$(first_line "$WORK/fwd.$who" | sed 's/.*://')
  wait_accepting "${FWD_PORT[$who]}"
done

QUIC_PORT=$(free_port)
"$QUIC_PEER" server "$QUIC_PORT" "$CORE_HOME/cert.pem" "$CORE_HOME/key.pem" \
  >"$WORK/quic_peer.log" 2>&1 &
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
  iperf_run "${FWD_PORT[$who]}" "${FWD_PID[$who]},$CORE_PID" 0 -t "$DURATION" "${reverse[@]}" |
    awk -v hz="$HZ" '{ if ($1 > 0) printf "%s %.0f\n", $1, $3 / hz * 1000 / ($2 / 2^30); else print 0, 0 }'
}

take_turns "$ROUNDS" "$WORK/rounds" turn h2-up trojan-up h3-up h2-down trojan-down h3-down \
  quic-down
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
names = {"h2": "trusttunnel HTTP/2", "h3": "trusttunnel HTTP/3", "trojan": "trojan",
         "quic": "plain QUIC stream"}
def ratio(a, b):
    a, b = med.get(a, (0, 0))[0], med.get(b, (0, 0))[0]
    return "%.2f" % (a / b) if b else "nan"
for d in ("up", "down"):
    for who in ("h2", "h3", "trojan", "quic"):
        if who + "-" + d not in med:
            continue
        bps, cpu = med[who + "-" + d]
        print("  %-4s %-20s %8.2f Gb/s %8.0f ms/GiB" % (d, names[who], bps / 1e9, cpu))
    print("  %s: HTTP/2 / trojan %s (goal >= 0.9), HTTP/3 / trojan %s" %
          (d, ratio("h2-" + d, "trojan-" + d), ratio("h3-" + d, "trojan-" + d)))
print("  down: HTTP/3 / plain QUIC stream %s (reported)" % ratio("h3-down", "quic-down"))
PY
