#!/usr/bin/env bash
# Hysteria2 through the core, same machine, same run, two tessikCore processes (a client whose
# `tunnels` forward to iperf3 through a hysteria2 node, and a server running a "hysteria2"
# listener): one iperf3 stream each way, plain and under Salamander, against our plain QUIC
# stream (one download by quic_peer, the QUIC bench's pair) of HYSTERIA_BENCH_BYTES (1 GB).
# Prints the throughput ratio Hysteria2/QUIC (goal: at least 0.9), the CPU seconds per GB of
# both ends beside it, what Salamander costs, and the CPU seconds per GB of the sending side's
# busiest thread (the QUIC connection's worker, which limits both; "vs QUIC" there is QUIC's
# over Hysteria2's, the rate ratio a machine with a core to spare for each thread would see).
# Rounds (HYSTERIA_BENCH_ROUNDS, 3) take turns; medians. Prints figures; never fails on them.
# Needs iperf3, openssl, python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
QUIC_PEER="$BUILD_DIR/bench/quic_peer"
BYTES=${HYSTERIA_BENCH_BYTES:-1000000000}
SECONDS_PER_RUN=${HYSTERIA_BENCH_SECONDS:-4}
ROUNDS=${HYSTERIA_BENCH_ROUNDS:-3}
PASSWORD=bench-pass
COVER=bench-cover

for bin in iperf3 openssl python3; do
  command -v "$bin" >/dev/null || { echo "hysteria.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$QUIC_PEER"; do
  [ -x "$tool" ] || { echo "hysteria.sh: $tool not built, skipped"; exit 0; }
done

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
HZ=$(getconf CLK_TCK)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

IPERF_PORT=$(free_port)
iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >"$WORK/iperf3.log" 2>&1 &
PIDS+=($!)
wait_accepting "$IPERF_PORT"

# ---------------------------------------------------------------- Hysteria2: server and client
PLAIN_PORT=$(free_port)
COVER_PORT=$(free_port)
cat >"$WORK/server.yaml" <<EOF
mixed-port: $(free_port)
log-level: warning
listeners:
$(for l in "plain $PLAIN_PORT" "cover $COVER_PORT"; do
  set -- $l
  echo "  - name: $1"
  echo "    type: hysteria2"
  echo "    port: $2"
  echo "    listen: 127.0.0.1"
  echo "    users: {b: $PASSWORD}"
  [ "$1" = cover ] && echo "    obfs: salamander" && echo "    obfs-password: $COVER"
  echo "    certificate: |"
  sed 's/^/      /' "$WORK/cert.pem"
  echo "    private-key: |"
  sed 's/^/      /' "$WORK/key.pem"
done)
rules:
  - MATCH,DIRECT
EOF
start_core "$CORE" "$WORK/server.yaml" "" .server || { echo "hysteria.sh: skipped"; exit 0; }
SERVER_PID=$CORE_PID
udp_taken() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("127.0.0.1", int(sys.argv[1]))); sys.exit(1)
except OSError:
    sys.exit(0)' "$1"
}
for _ in $(seq 1 200); do
  udp_taken "$PLAIN_PORT" && udp_taken "$COVER_PORT" && break
  sleep 0.05
done
udp_taken "$COVER_PORT" ||
  { echo "hysteria.sh: the server did not start:"; tail -5 "$WORK/core.server.out"; exit 0; }
PLAIN_FORWARD=$(free_port)
COVER_FORWARD=$(free_port)
cat >"$WORK/client.yaml" <<EOF
mixed-port: $(free_port)
log-level: warning
proxies:
  - {name: plain, type: hysteria2, server: 127.0.0.1, port: $PLAIN_PORT, password: $PASSWORD,
     skip-cert-verify: true}
  - {name: cover, type: hysteria2, server: 127.0.0.1, port: $COVER_PORT, password: $PASSWORD,
     obfs: salamander, obfs-password: $COVER, skip-cert-verify: true}
tunnels:
  - tcp,127.0.0.1:$PLAIN_FORWARD,127.0.0.1:$IPERF_PORT,plain
  - tcp,127.0.0.1:$COVER_FORWARD,127.0.0.1:$IPERF_PORT,cover
rules:
  - MATCH,DIRECT
EOF
start_core "$CORE" "$WORK/client.yaml" "" .client && wait_listening "$COVER_FORWARD" || {
  echo "hysteria.sh: skipped"
  exit 0
}
CLIENT_PID=$CORE_PID

# ---------------------------------------------------------------- QUIC: our plain stream
QUIC_PORT=$(free_port)
"$QUIC_PEER" server "$QUIC_PORT" "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/quic_peer.log" 2>&1 &
QUIC_SERVER=$!
PIDS+=($QUIC_SERVER)
sleep 0.5

# thread_ticks PID: "tid ticks" for each thread of a process (user and system time).
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '{ print tid, $14 + $15 }' "$t/stat" 2>/dev/null
  done
}
# busiest BEFORE AFTER: the most ticks one thread took between two thread_ticks listings.
busiest() {
  join <(sort "$1") <(sort "$2") | awk '{ d = $3 - $2; if (d > m) m = d } END { print m + 0 }'
}

# turn WHO: one measurement; prints "bits_per_second cpu_seconds_per_GB" and the CPU seconds
# per GB of the sending side's busiest thread (the one that limits the rate; on a loaded
# machine steadier than the rate itself).
turn() {
  case $1 in
    plain-up | plain-down | cover-up | cover-down)
      local dir=() port=$PLAIN_FORWARD sender=$CLIENT_PID
      [ "${1#*-}" = down ] && dir=(-R) && sender=$SERVER_PID
      [ "${1%-*}" = cover ] && port=$COVER_FORWARD
      thread_ticks "$sender" >"$WORK/threads.0"
      iperf_run "$port" "$SERVER_PID,$CLIENT_PID" 0 -t "$SECONDS_PER_RUN" "${dir[@]}" >"$WORK/run"
      thread_ticks "$sender" >"$WORK/threads.1"
      awk -v hz="$HZ" -v top="$(busiest "$WORK/threads.0" "$WORK/threads.1")" '{
        if ($2 > 0) printf "%s %.3f %.3f\n", $1, $3 / hz / ($2 / 1e9), top / hz / ($2 / 1e9)
        else print 0, 0, 0 }' "$WORK/run"
      ;;
    quic)
      thread_ticks "$QUIC_SERVER" >"$WORK/threads.0"
      quic_peer_turn "$QUIC_SERVER" "$QUIC_PORT" "$BYTES" s/GB >"$WORK/run"
      thread_ticks "$QUIC_SERVER" >"$WORK/threads.1"
      awk -v hz="$HZ" -v top="$(busiest "$WORK/threads.0" "$WORK/threads.1")" -v gb="$BYTES" '{
        if ($1 > 0) printf "%s %s %.3f\n", $1, $2, top / hz / (gb / 1e9); else print 0, 0, 0 }' \
        "$WORK/run"
      ;;
  esac
}

take_turns "$ROUNDS" "$WORK/tcp" turn plain-up plain-down cover-up cover-down quic
echo "TCP, one stream, through a tunnels forward of the core (medians of $ROUNDS rounds)"
python3 - "$WORK/tcp" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    who, bps, cpu, top = line.split()
    if float(bps) > 0:
        rows.setdefault(who, []).append((float(bps), float(cpu), float(top)))
def med(who, i):
    return statistics.median(r[i] for r in rows[who]) if who in rows else 0
q = med("quic", 0)
t = med("quic", 2)
print("  %-11s %10s %12s %8s %16s %8s" %
      ("", "Gbit/s", "CPU s/GB", "vs QUIC", "sender s/GB", "vs QUIC"))
for who in ("plain-up", "plain-down", "cover-up", "cover-down", "quic"):
    bps, cpu, top = med(who, 0), med(who, 1), med(who, 2)
    print("  %-11s %10.2f %12.2f %8s %16.3f %8s" %
          (who, bps / 1e9, cpu, "%.2f" % (bps / q) if q else "nan", top,
           "%.2f" % (t / top) if top else "nan"))
for d in ("up", "down"):
    p, c = med("plain-" + d, 0), med("cover-" + d, 0)
    if p:
        print("  Salamander %s: %.2f of plain throughput, %+.2f CPU s/GB" %
              (d, c / p, med("cover-" + d, 1) - med("plain-" + d, 1)))
PY
