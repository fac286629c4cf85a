#!/usr/bin/env bash
# The REST controller under load, against trivial baselines measured in the same run:
#  - GET /proxies with 5,000 proxies (wrk, 1 and 8 connections): average latency against
#    nginx serving the same body as a static file plus nlohmann-json dumping the document;
#  - GET /providers/proxies with the same proxies in one provider (1 connection), likewise;
#  - the /connections WebSocket stream with 2,000 tracked connections, interval 1000, for
#    30 s: the process's added CPU (share of one core) and the CPU per tick against
#    nlohmann-json dumping that snapshot;
#  - 100 /traffic streams at once for 10 s: CPU per stream.
# Prints figures as ratios; never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
SERVER="$BUILD_DIR/bench/rest_bench_server"
DURATION=${REST_BENCH_SECONDS:-5}
STREAM_SECONDS=${REST_STREAM_SECONDS:-30}
[ -x "$SERVER" ] || { echo "rest.sh: $SERVER not built, skipped"; exit 0; }
for bin in wrk nginx curl python3; do
  command -v "$bin" >/dev/null || { echo "rest.sh: $bin missing, skipped"; exit 0; }
done
# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
# wrk's average latency in microseconds.
latency_us() {
  awk '/^    Latency/ {v=$2; u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
       f = (u=="us") ? 1 : (u=="ms") ? 1000 : (u=="s") ? 1000000 : 1; printf "%.1f", v*f}'
}
HZ=$(getconf CLK_TCK)

port=$(free_port)
mkfifo "$WORK/server.in"
"$SERVER" "$port" 5000 2000 <"$WORK/server.in" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
exec 8>"$WORK/server.in"
for _ in $(seq 1 600); do
  grep -q ready "$WORK/server.out" 2>/dev/null && break
  sleep 0.1
done
baseline=$(head -n 1 "$WORK/server.out")
echo "baselines: $baseline"
for _ in $(seq 1 100); do
  curl -s -o "$WORK/proxies.json" "http://127.0.0.1:$port/proxies" && break
  sleep 0.1
done

nginx_port=$(free_port)
mkdir -p "$WORK/www"
cp "$WORK/proxies.json" "$WORK/www/proxies"
cat >"$WORK/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $WORK/nginx.pid;
error_log /dev/null;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $WORK/www; default_type application/json; }
  }
}
NGINX
nginx -c "$WORK/nginx.conf" -p "$WORK" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/proxies" && break
  sleep 0.1
done

dump_us=$(field proxies_dump_us "$baseline")
marshal_us=$(field proxies_marshal_us "$baseline")
echo "== GET /proxies, 5,000 proxies ($(stat -c %s "$WORK/proxies.json") bytes), ${DURATION}s per run"
for conns in 1 8; do
  threads=$((conns < 2 ? 1 : 2))
  core=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" "http://127.0.0.1:$port/proxies" | latency_us)
  peer=$(wrk -t"$threads" -c"$conns" -d"${DURATION}s" "http://127.0.0.1:$nginx_port/proxies" | latency_us)
  python3 -c "
core, peer, dump, marshal = $core, $peer, $dump_us, $marshal_us
print('  %d connection(s): core %.0f us, nginx %.0f us + dump %.0f us: ratio %.2f '
      '(the proxies\' own JSON forms take %.0f us of it)' %
      ($conns, core, peer, dump, core / (peer + dump), marshal))"
done

# The provider list: each proxy's kept text spliced into the provider's entry.
curl -s -o "$WORK/www/providers" "http://127.0.0.1:$port/providers/proxies"
providers_dump_us=$(field providers_dump_us "$baseline")
echo "== GET /providers/proxies, one provider of 5,000 proxies ($(stat -c %s "$WORK/www/providers") bytes)"
core=$(wrk -t1 -c1 -d"${DURATION}s" "http://127.0.0.1:$port/providers/proxies" | latency_us)
peer=$(wrk -t1 -c1 -d"${DURATION}s" "http://127.0.0.1:$nginx_port/providers" | latency_us)
python3 -c "
core, peer, dump = $core, $peer, $providers_dump_us
print('  1 connection: core %.0f us, nginx %.0f us + dump %.0f us: ratio %.2f' %
      (core, peer, dump, core / (peer + dump)))"

echo "== /connections stream, 2,000 connections, interval 1000, ${STREAM_SECONDS}s"
idle0=$(cpu_ticks "$SERVER_PID")
sleep "$STREAM_SECONDS"
idle1=$(cpu_ticks "$SERVER_PID")
python3 - "$port" "$STREAM_SECONDS" >"$WORK/ws.out" <<'PY' &
import base64, os, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET /connections?interval=1000 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
           % key).encode())
end = time.monotonic() + seconds
total = 0
s.settimeout(1)
while time.monotonic() < end:
    try:
        chunk = s.recv(1 << 20)
    except socket.timeout:
        continue
    if not chunk:
        break
    total += len(chunk)
print(total)
PY
WS_PID=$!
PIDS+=("$WS_PID")
busy0=$(cpu_ticks "$SERVER_PID")
wait "$WS_PID"
busy1=$(cpu_ticks "$SERVER_PID")
python3 -c "
hz, secs = $HZ, $STREAM_SECONDS
idle, busy = ($idle1 - $idle0) / hz, ($busy1 - $busy0) / hz
added = max(busy - idle, 0)
per_tick_us = added / secs * 1e6
dump = $(field snapshot_dump_us "$baseline")
print('  added CPU %.2f%% of one core; per tick %.0f us, nlohmann dump %.0f us: ratio %.2f '
      '(building the snapshot document takes %s us)' %
      (100 * added / secs, per_tick_us, dump, per_tick_us / dump if dump else 0,
       '$(field snapshot_build_us "$baseline")'))
print('  received %s bytes' % open('$WORK/ws.out').read().strip())"

echo "== 100 /traffic streams, 10 s"
python3 - "$port" <<'PY' &
import base64, os, socket, sys, time
port = int(sys.argv[1])
socks = []
for _ in range(100):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /traffic HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
    socks.append(s)
end = time.monotonic() + 10
for s in socks:
    s.settimeout(0.1)
while time.monotonic() < end:
    for s in socks:
        try:
            s.recv(65536)
        except socket.timeout:
            pass
PY
TRAFFIC_PID=$!
PIDS+=("$TRAFFIC_PID")
t0=$(cpu_ticks "$SERVER_PID")
wait "$TRAFFIC_PID"
t1=$(cpu_ticks "$SERVER_PID")
python3 -c "
print('  CPU per stream: %.3f%% of one core' % (100 * ($t1 - $t0) / $HZ / 10 / 100))"
exec 8>&-
