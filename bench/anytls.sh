#!/usr/bin/env bash
# AnyTLS against Trojan, both our own client (the engine's port forward, the tunnel and the
# adapter: `tunnel_forward --proxy`) into our own server (tessikCore's "anytls" and "trojan"
# listeners, one test certificate), same machine, same run, as ratios:
#  - throughput: iperf3 through the port forward, 1 and 8 streams, upload and download,
#    rounds taking turns; AnyTLS / Trojan (goal: at least 0.9);
#  - dial to first byte (no goal): a fresh connection through the forward to an echo line
#    server, its first reply byte timed; AnyTLS opens a stream on a warm session, Trojan makes
#    a new TLS connection each time.
# Prints figures; never fails on them. Needs iperf3, openssl and python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
TUNNEL="$BUILD_DIR/bench/tunnel_forward"
DURATION=${ANYTLS_BENCH_SECONDS:-4}
ROUNDS=${ANYTLS_BENCH_ROUNDS:-3}
DIALS=${ANYTLS_BENCH_DIALS:-200}
PASSWORD="benchmark password"

for bin in iperf3 openssl python3; do
  command -v "$bin" >/dev/null || { echo "anytls.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$TUNNEL"; do
  [ -x "$tool" ] || { echo "anytls.sh: $tool not built, skipped"; exit 0; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
wait_accepting "$IPERF_PORT"
# A one-byte answer to every connection's first bytes.
ECHO_OUT="$WORK/echo.out"
python3 -c '
import socket, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(128)
print(s.getsockname()[1], flush=True)
def serve(c):
    with c:
        if c.recv(64):
            c.sendall(b"y")
            c.recv(64)
while True:
    threading.Thread(target=serve, args=(s.accept()[0],), daemon=True).start()' >"$ECHO_OUT" 2>/dev/null &
PIDS+=($!)
ECHO_PORT=$(first_line "$ECHO_OUT")

CORE_HOME="$WORK/home/velmora"
mkdir -p "$CORE_HOME"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$CORE_HOME/key.pem" -out "$CORE_HOME/cert.pem" \
  >/dev/null 2>&1
AT_PORT=$(free_port)
TJ_PORT=$(free_port)
cat >"$WORK/profile.yaml" <<YAML
allow-lan: false
mode: rule
log-level: warning
listeners:
  - {name: at-in, type: anytls, listen: 127.0.0.1, port: $AT_PORT,
     users: {bench: "$PASSWORD"},
     certificate: $CORE_HOME/cert.pem, private-key: $CORE_HOME/key.pem}
  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: $TJ_PORT,
     users: [{username: bench, password: "$PASSWORD"}],
     certificate: $CORE_HOME/cert.pem, private-key: $CORE_HOME/key.pem}
rules:
  - MATCH,DIRECT
YAML
if ! start_core "$CORE" "$WORK/profile.yaml"; then
  echo "anytls.sh: skipped"
  exit 0
fi
for port in "$AT_PORT" "$TJ_PORT"; do
  wait_accepting "$port" || { echo "anytls.sh: a listener does not accept, skipped"; exit 0; }
done

# proxy WHO: the proxy map of our client for WHO.
proxy() {
  case $1 in
    anytls) echo "{\"type\":\"anytls\",\"name\":\"at\",\"server\":\"127.0.0.1\",\"port\":$AT_PORT,\"password\":\"$PASSWORD\",\"sni\":\"bench.test\",\"skip-cert-verify\":true}" ;;
    trojan) echo "{\"type\":\"trojan\",\"name\":\"tj\",\"server\":\"127.0.0.1\",\"port\":$TJ_PORT,\"password\":\"$PASSWORD\",\"sni\":\"bench.test\",\"skip-cert-verify\":true}" ;;
  esac
}
# forward WHO TARGET_PORT: our client's port forward through WHO; sets FWD_PORT and FWD_PID.
declare -A FWD_PORT FWD_PID
forward() {
  "$TUNNEL" --proxy "$(proxy "$1")" 127.0.0.1:0 "127.0.0.1:$2" >"$WORK/fwd.$1.$2" 2>/dev/null &
  FWD_PID[$1.$2]=$!
  PIDS+=($!)
  FWD_PORT[$1.$2]=$(first_line "$WORK/fwd.$1.$2" | sed 's/.*://')
  wait_accepting "${FWD_PORT[$1.$2]}"
}
for who in anytls trojan; do
  forward "$who" "$IPERF_PORT"
  forward "$who" "$ECHO_PORT"
done

# ---------------------------------------------------------------- throughput
# turn WHO: one iperf3 run of the loop's streams and direction through WHO; client and server
# CPU added up.
turn() {
  iperf_run "${FWD_PORT[$1.$IPERF_PORT]}" "${FWD_PID[$1.$IPERF_PORT]},$CORE_PID" 0 \
    -t "$DURATION" -P "$streams" $reverse
}
tick_ns=$((1000000000 / $(getconf CLK_TCK)))
for streams in 1 8; do
  for reverse in "" "-R"; do
    dir=upload
    [ -n "$reverse" ] && dir=download
    take_turns "$ROUNDS" "$WORK/rounds" turn anytls trojan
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
print("iperf3 %s stream(s) %s, median of %s rounds of %ss (client and server CPU added up)" %
      (sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]))
for who in ("anytls", "trojan"):
    bps, cpu = med.get(who, (0, 0))
    print("  %-8s %8.2f Gb/s %8.0f ms/GiB" % (who, bps / 1e9, cpu))
a, t = med.get("anytls", (0, 0))[0], med.get("trojan", (0, 0))[0]
print("  anytls / trojan: %s (goal >= 0.9)" % ("%.2f" % (a / t) if t else "nan"))' \
      "$WORK/rounds" "$tick_ns" "$streams" "$dir" "$ROUNDS" "$DURATION"
  done
done

# ---------------------------------------------------------------- dial to first byte
echo
echo "dial to first byte through the port forward, median of $DIALS dials (no goal)"
for who in anytls trojan; do
  python3 - "${FWD_PORT[$who.$ECHO_PORT]}" "$DIALS" "$who" <<'PY'
import socket, statistics, sys, time
port, count, who = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
times = []
for i in range(count + 5):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"x\n")
    s.recv(1)
    elapsed = time.perf_counter() - start
    s.close()
    if i >= 5:  # the first dials warm the session pool
        times.append(elapsed)
print("  %-8s %7.3f ms" % (who, statistics.median(times) * 1e3))
PY
done
