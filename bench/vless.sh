#!/usr/bin/env bash
# VLESS with the Vision flow over REALITY against VLESS over plain TLS without a flow, our
# client and our server (two tessikCore processes), same machine, same run, taking turns:
# HTTPS downloads from nginx through the client's mixed port, VLESS_BENCH_BYTES in all (1 GiB
# by default) as 1 stream and as 8 parallel streams. Printed: each side's throughput, the
# vision/plain throughput ratio (goal: at least 1.0) and the CPU time of both processes per GB
# (user + system from /proc) with its ratio. Then VLESS over REALITY without a flow against the
# same plain TLS, the same way: there every byte goes through the engine's own TLS records
# (REALITY), against OpenSSL's. Prints figures; never fails on them. Needs nginx,
# curl, openssl, python3. Then the VLESS encryption handshakes per second (bench_vless_encryption).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
ROUNDS=${VLESS_BENCH_ROUNDS:-3}
BYTES=${VLESS_BENCH_BYTES:-1073741824}
STREAMS=${VLESS_BENCH_STREAMS:-1 8}

for bin in nginx curl openssl python3; do
  command -v "$bin" >/dev/null || { echo "vless.sh: $bin missing, skipped"; exit 0; }
done
[ -x "$CORE" ] || { echo "vless.sh: $CORE not built, skipped"; exit 0; }

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

# ---------------------------------------------------------------- origin
start_tls_origin || { echo "vless.sh: nginx did not come up, skipped"; exit 0; }

# ---------------------------------------------------------------- keys
openssl genpkey -algorithm x25519 -out "$WORK/x25519.pem" 2>/dev/null
b64url() { python3 -c 'import base64,sys; print(base64.urlsafe_b64encode(sys.stdin.buffer.read()[-32:]).decode().rstrip("="))'; }
REALITY_PRIVATE=$(openssl pkey -in "$WORK/x25519.pem" -outform DER | b64url)
REALITY_PUBLIC=$(openssl pkey -in "$WORK/x25519.pem" -pubout -outform DER | b64url)
UUID_PLAIN=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d
UUID_VISION=1b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e
UUID_REALITY=2c3d4e5f-6071-4c8d-8e9f-1a2b3c4d5e6f
indent() { sed 's/^/      /' "$1"; }

# ---------------------------------------------------------------- server
SERVER_PLAIN=$(free_port)
SERVER_REALITY=$(free_port)
cat >"$WORK/server.yaml" <<EOF
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
listeners:
  - name: plain
    type: vless
    listen: 127.0.0.1
    port: $SERVER_PLAIN
    users: [{uuid: $UUID_PLAIN}]
    certificate: |
$(indent "$WORK/cert.pem")
    private-key: |
$(indent "$WORK/key.pem")
  - name: vision
    type: vless
    listen: 127.0.0.1
    port: $SERVER_REALITY
    users: [{uuid: $UUID_VISION, flow: xtls-rprx-vision}, {uuid: $UUID_REALITY}]
    reality-config:
      dest: 127.0.0.1:$WEB_PORT
      private-key: $REALITY_PRIVATE
      short-id: ["5e11"]
      server-names: [bench.test]
rules:
  - MATCH,DIRECT
EOF
start_core "$CORE" "$WORK/server.yaml" "$SERVER_REALITY" .server || { echo "vless.sh: skipped"; exit 0; }
SERVER_PID=$CORE_PID

# ---------------------------------------------------------------- client
CLIENT_PLAIN=$(free_port)
CLIENT_VISION=$(free_port)
CLIENT_REALITY=$(free_port)
cat >"$WORK/client.yaml" <<EOF
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: plain, type: vless, server: 127.0.0.1, port: $SERVER_PLAIN, uuid: $UUID_PLAIN,
     tls: true, servername: bench.test, skip-cert-verify: true}
  - {name: vision, type: vless, server: 127.0.0.1, port: $SERVER_REALITY, uuid: $UUID_VISION,
     flow: xtls-rprx-vision, tls: true, servername: bench.test, client-fingerprint: chrome,
     reality-opts: {public-key: $REALITY_PUBLIC, short-id: "5e11"}}
  - {name: reality, type: vless, server: 127.0.0.1, port: $SERVER_REALITY, uuid: $UUID_REALITY,
     tls: true, servername: bench.test, client-fingerprint: chrome,
     reality-opts: {public-key: $REALITY_PUBLIC, short-id: "5e11"}}
listeners:
  - {name: in-plain, type: mixed, listen: 127.0.0.1, port: $CLIENT_PLAIN, proxy: plain}
  - {name: in-vision, type: mixed, listen: 127.0.0.1, port: $CLIENT_VISION, proxy: vision}
  - {name: in-reality, type: mixed, listen: 127.0.0.1, port: $CLIENT_REALITY, proxy: reality}
rules:
  - MATCH,DIRECT
EOF
start_core "$CORE" "$WORK/client.yaml" "$CLIENT_VISION" .client || { echo "vless.sh: skipped"; exit 0; }
CLIENT_PID=$CORE_PID
wait_accepting "$CLIENT_PLAIN" || { echo "vless.sh: the client's ports did not open"; exit 0; }

# run PORT N: N parallel downloads of part$N through the mixed port PORT; prints the seconds
# and the CPU ticks of both cores, or nothing when a download failed.
run() {
  local port=$1 n=$2 start end t0 t1 i ok=1
  t0=$(( $(cpu_ticks "$SERVER_PID") + $(cpu_ticks "$CLIENT_PID") ))
  start=$(date +%s.%N)
  local pids=()
  for i in $(seq 1 "$n"); do
    curl -sS -k --max-time 300 --socks5-hostname "127.0.0.1:$port" -o /dev/null \
      -w '%{size_download}\n' "https://127.0.0.1:$WEB_PORT/part$n.bin" >"$WORK/curl.$i" 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i" || ok=0; done
  end=$(date +%s.%N)
  t1=$(( $(cpu_ticks "$SERVER_PID") + $(cpu_ticks "$CLIENT_PID") ))
  for i in $(seq 1 "$n"); do
    [ "$(head -n 1 "$WORK/curl.$i")" = "$((BYTES / n))" ] || ok=0
  done
  [ "$ok" = 1 ] || cat "$WORK"/curl.* >&2
  [ "$ok" = 1 ] && echo "$(python3 -c "print($end - $start)") $((t1 - t0))"
}

HZ=$(getconf CLK_TCK)
# compare NAME PORT: the node behind PORT against plain TLS, per stream count, median of ROUNDS
# rounds taking turns.
compare() {
  local name=$1 port=$2 n round v p
  printf '%-8s %14s %14s %8s %16s %16s %8s\n' streams "$name MB/s" "plain MB/s" ratio \
    "$name cpu s/GB" "plain cpu s/GB" ratio
  for n in $STREAMS; do
    : >"$WORK/rows"
    for round in $(seq 1 "$ROUNDS"); do
      if [ $((round % 2)) -eq 1 ]; then
        v=$(run "$port" "$n"); p=$(run "$CLIENT_PLAIN" "$n")
      else
        p=$(run "$CLIENT_PLAIN" "$n"); v=$(run "$port" "$n")
      fi
      [ -n "$v" ] && [ -n "$p" ] && echo "$v $p" >>"$WORK/rows"
    done
    python3 - "$WORK/rows" "$n" "$BYTES" "$HZ" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
n, total, hz = sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
if not rows:
    print("%-8s %s" % (n, "downloads failed"))
    sys.exit()
gb = total / 1e9
vr = statistics.median(total / r[0] / 1e6 for r in rows)
pr = statistics.median(total / r[2] / 1e6 for r in rows)
ratio = statistics.median(r[2] / r[0] for r in rows)
vc = statistics.median(r[1] / hz / gb for r in rows)
pc = statistics.median(r[3] / hz / gb for r in rows)
cratio = statistics.median((r[1] / r[3]) if r[3] else 0 for r in rows)
print("%-8s %14.0f %14.0f %8.2f %16.2f %16.2f %8.2f" % (n, vr, pr, ratio, vc, pc, cratio))
PY
  done
}

echo "VLESS: Vision over REALITY against plain TLS without a flow, $BYTES bytes per run, median of $ROUNDS rounds taking turns"
compare vision "$CLIENT_VISION"
echo
echo "VLESS: REALITY without a flow against plain TLS without a flow, the same way"
compare reality "$CLIENT_REALITY"

# ---------------------------------------------------------------- VLESS encryption handshakes
MICRO="$BUILD_DIR/bench/bench_vless_encryption"
if [ -x "$MICRO" ]; then
  echo
  echo "VLESS encryption: full handshakes per second, client and server in one thread (items/s)"
  "$MICRO" --benchmark_min_time=2 2>/dev/null | grep BM_Handshake
else
  echo "vless.sh: $MICRO not built, handshakes skipped"
fi
