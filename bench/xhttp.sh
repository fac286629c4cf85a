#!/usr/bin/env bash
# VLESS over XHTTP against VLESS over gun (gRPC), both over HTTP/2 in TLS, our client and our
# server (two tessikCore processes), same machine, same run, taking turns: HTTPS downloads from
# nginx through the client's mixed port, XHTTP_BENCH_BYTES in all (256 MiB by default) as 1
# stream and as 8 parallel streams, for XHTTP's stream-one, stream-up and packet-up. Printed:
# each throughput, the xhttp/gun ratio (goal for stream-one: at least 0.7) and the CPU time of
# both processes per GB. Prints figures; never fails on them. Needs nginx, curl, openssl,
# python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
ROUNDS=${XHTTP_BENCH_ROUNDS:-3}
BYTES=${XHTTP_BENCH_BYTES:-268435456}
STREAMS=${XHTTP_BENCH_STREAMS:-1 8}
MODES=${XHTTP_BENCH_MODES:-stream-one stream-up packet-up}

for bin in nginx curl openssl python3; do
  command -v "$bin" >/dev/null || { echo "xhttp.sh: $bin missing, skipped"; exit 0; }
done
[ -x "$CORE" ] || { echo "xhttp.sh: $CORE not built, skipped"; exit 0; }

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

# ---------------------------------------------------------------- origin
start_tls_origin || { echo "xhttp.sh: nginx did not come up, skipped"; exit 0; }

# ---------------------------------------------------------------- keys

UUID=2c3d4e5f-6071-4c8d-9e0f-1a2b3c4d5e6f
indent() { sed 's/^/      /' "$1"; }

# ---------------------------------------------------------------- server
SERVER_XHTTP=$(free_port)
SERVER_GUN=$(free_port)
cat >"$WORK/server.yaml" <<EOF
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
listeners:
  - name: xhttp
    type: vless
    listen: 127.0.0.1
    port: $SERVER_XHTTP
    users: [{uuid: $UUID}]
    xhttp-config: {path: /xh}
    certificate: |
$(indent "$WORK/cert.pem")
    private-key: |
$(indent "$WORK/key.pem")
  - name: gun
    type: vless
    listen: 127.0.0.1
    port: $SERVER_GUN
    users: [{uuid: $UUID}]
    grpc-service-name: bench
    certificate: |
$(indent "$WORK/cert.pem")
    private-key: |
$(indent "$WORK/key.pem")
rules:
  - MATCH,DIRECT
EOF
start_core "$CORE" "$WORK/server.yaml" "$SERVER_GUN" .server || { echo "xhttp.sh: skipped"; exit 0; }
SERVER_PID=$CORE_PID

# ---------------------------------------------------------------- client
CLIENT_GUN=$(free_port)
declare -A CLIENT_PORT
for m in $MODES; do CLIENT_PORT[$m]=$(free_port); done
{
  cat <<EOF
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
proxies:
  - {name: gun, type: vless, server: 127.0.0.1, port: $SERVER_GUN, uuid: $UUID, tls: true,
     servername: bench.test, skip-cert-verify: true, network: grpc,
     grpc-opts: {grpc-service-name: bench}}
EOF
  for m in $MODES; do
    echo "  - {name: $m, type: vless, server: 127.0.0.1, port: $SERVER_XHTTP, uuid: $UUID,"
    echo "     tls: true, servername: bench.test, skip-cert-verify: true, network: xhttp,"
    echo "     xhttp-opts: {path: /xh, mode: $m}}"
  done
  echo "listeners:"
  echo "  - {name: in-gun, type: mixed, listen: 127.0.0.1, port: $CLIENT_GUN, proxy: gun}"
  for m in $MODES; do
    echo "  - {name: in-$m, type: mixed, listen: 127.0.0.1, port: ${CLIENT_PORT[$m]}, proxy: $m}"
  done
  echo "rules:"
  echo "  - MATCH,DIRECT"
} >"$WORK/client.yaml"
start_core "$CORE" "$WORK/client.yaml" "$CLIENT_GUN" .client || { echo "xhttp.sh: skipped"; exit 0; }
CLIENT_PID=$CORE_PID
for m in $MODES; do
  wait_accepting "${CLIENT_PORT[$m]}" || { echo "xhttp.sh: the client's ports did not open"; exit 0; }
done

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
echo "XHTTP over h2+TLS against gun over the same TLS, $BYTES bytes per run, median of $ROUNDS rounds taking turns"
printf '%-11s %-8s %12s %12s %8s %15s %15s\n' mode streams "xhttp MB/s" "gun MB/s" ratio \
  "xhttp cpu s/GB" "gun cpu s/GB"
for m in $MODES; do
  for n in $STREAMS; do
    : >"$WORK/rows"
    for round in $(seq 1 "$ROUNDS"); do
      if [ $((round % 2)) -eq 1 ]; then
        x=$(run "${CLIENT_PORT[$m]}" "$n"); g=$(run "$CLIENT_GUN" "$n")
      else
        g=$(run "$CLIENT_GUN" "$n"); x=$(run "${CLIENT_PORT[$m]}" "$n")
      fi
      [ -n "$x" ] && [ -n "$g" ] && echo "$x $g" >>"$WORK/rows"
    done
    python3 - "$WORK/rows" "$m" "$n" "$BYTES" "$HZ" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
m, n, total, hz = sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
if not rows:
    print("%-11s %-8s %s" % (m, n, "downloads failed"))
    sys.exit()
gb = total / 1e9
xr = statistics.median(total / r[0] / 1e6 for r in rows)
gr = statistics.median(total / r[2] / 1e6 for r in rows)
ratio = statistics.median(r[2] / r[0] for r in rows)
xc = statistics.median(r[1] / hz / gb for r in rows)
gc = statistics.median(r[3] / hz / gb for r in rows)
print("%-11s %-8s %12.0f %12.0f %8.2f %15.2f %15.2f" % (m, n, xr, gr, ratio, xc, gc))
PY
  done
done
