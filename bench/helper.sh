#!/usr/bin/env bash
# The helper service against peers doing the same work, same machine, same run, each inside a
# network namespace of its own (root):
#  - /ping: wrk (2 threads, 32 keep-alive connections) against the helper and against nginx
#    returning the same 64 bytes with as many workers as the helper has I/O threads;
#  - /start of a 40 MB core (copy, hash, start) against sha256sum plus cp of the same file;
#  - capture of 200 MB of 100-byte lines of error output against wc -l on the same stream.
# Prints figures as ratios; never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
HELPER="$BUILD_DIR/helper/tessikHelperService"
BENCH_SERVICE="$BUILD_DIR/helper/helper_bench_service"
BENCH_CORE="$BUILD_DIR/helper/helper_bench_core"
CAPTURE="$BUILD_DIR/helper/helper_capture_bench"
DURATION=${HELPER_BENCH_SECONDS:-5}
ROUNDS=${HELPER_BENCH_ROUNDS:-5}

[ "$(id -u)" -eq 0 ] || { echo "helper.sh: needs root (network namespaces), skipped"; exit 0; }
for bin in wrk nginx curl python3 ip sha256sum; do
  command -v "$bin" >/dev/null || { echo "helper.sh: $bin missing, skipped"; exit 0; }
done
for f in "$HELPER" "$BENCH_SERVICE" "$BENCH_CORE" "$CAPTURE"; do
  [ -x "$f" ] || { echo "helper.sh: $f not built, skipped"; exit 0; }
done

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
NS="tsk-helper-bench-$$"
ip netns add "$NS" && ip netns exec "$NS" ip link set lo up
trap 'cleanup; ip netns del "$NS" 2>/dev/null' EXIT
in_ns() { ip netns exec "$NS" "$@"; }
workers=$(nproc)

# start_service PROGRAM: a helper with a fresh state directory and secret; sets SERVICE_PID,
# SECRET and STATE.
start_service() {
  STATE=$(mktemp -d "$WORK/state.XXXXXX")
  chmod 755 "$STATE"
  SECRET=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  printf '%s' "$SECRET" >"$STATE/secret"
  chmod 400 "$STATE/secret"
  # ip execs the program, so $! is the service itself.
  INVOCATION_ID=bench STATE_DIRECTORY="$STATE" ip netns exec "$NS" "$1" 2>"$STATE/err" &
  SERVICE_PID=$!
  PIDS+=("$SERVICE_PID")
  local i
  for i in $(seq 1 200); do
    grep -q "listening on" "$STATE/err" && return
    sleep 0.05
  done
}
stop_service() {
  kill -TERM "$SERVICE_PID" 2>/dev/null
  wait "$SERVICE_PID" 2>/dev/null
}
rps() { awk '/Requests\/sec/ {print $2}'; }

echo "== /ping: wrk -t2 -c32 -d${DURATION}s, helper ($workers I/O threads) vs nginx ($workers workers)"
start_service "$HELPER"
digest=$(in_ns curl -s --max-time 10 http://127.0.0.1:49890/ping)
cat >"$WORK/nginx.conf" <<NGINX
worker_processes $workers;
daemon off;
pid $WORK/nginx.pid;
error_log /dev/null;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:8080;
    location /ping { default_type "text/plain; charset=utf-8"; return 200 "$digest"; }
  }
}
NGINX
ip netns exec "$NS" nginx -c "$WORK/nginx.conf" -p "$WORK" 2>/dev/null &
PIDS+=($!)
sleep 1
best_helper=0
best_nginx=0
for _ in $(seq 1 "$ROUNDS"); do
  h=$(in_ns wrk -t2 -c32 -d"${DURATION}s" http://127.0.0.1:49890/ping | rps)
  n=$(in_ns wrk -t2 -c32 -d"${DURATION}s" http://127.0.0.1:8080/ping | rps)
  echo "  helper $h req/s, nginx $n req/s"
  best_helper=$(python3 -c "print(max($best_helper, $h))")
  best_nginx=$(python3 -c "print(max($best_nginx, $n))")
done
python3 -c "print('  best of $ROUNDS: helper/nginx = %.2f' % ($best_helper / $best_nginx))"
stop_service

echo "== /start of a 40 MB core vs sha256sum + cp of the same file (median of $ROUNDS)"
start_service "$BENCH_SERVICE"
core=$(readlink -f "$BENCH_CORE")
body="{\"path\":\"$core\",\"arg\":\"7890\"}"
helper_times=()
peer_times=()
for _ in $(seq 1 "$ROUNDS"); do
  t=$(in_ns curl -s --max-time 60 -o "$WORK/start.reply" -w '%{time_total}' -X POST \
    -H "Authorization: Bearer $SECRET" -H 'Content-Type: application/json' --data "$body" \
    http://127.0.0.1:49890/start)
  [ -s "$WORK/start.reply" ] && echo "  start refused: $(cat "$WORK/start.reply")"
  in_ns curl -s --max-time 60 -o /dev/null -X POST -H "Authorization: Bearer $SECRET" \
    http://127.0.0.1:49890/stop
  helper_times+=("$t")
  start=$(date +%s.%N)
  sha256sum "$core" >/dev/null && cp "$core" "$STATE/peer-copy"
  end=$(date +%s.%N)
  rm -f "$STATE/peer-copy"
  peer_times+=("$(python3 -c "print($end - $start)")")
done
python3 - "${helper_times[*]}" "${peer_times[*]}" <<'PY'
import statistics, sys
h = statistics.median(float(x) for x in sys.argv[1].split())
p = statistics.median(float(x) for x in sys.argv[2].split())
print("  helper %.3f s, sha256sum+cp %.3f s, helper/peer = %.2f" % (h, p, h / p))
PY
stop_service

echo "== capture of 200 MB of 100-byte lines vs wc -l (best of $ROUNDS)"
LINES=2000000
GEN='import sys
b = (b"x" * 99 + b"\n") * 10000
w = sys.stderr.buffer.write
for _ in range(200): w(b)'
best_capture=0
best_wc=0
for _ in $(seq 1 "$ROUNDS"); do
  read -r n secs < <("$CAPTURE" "$LINES" python3 -c "$GEN")
  start=$(date +%s.%N)
  count=$(python3 -c "$GEN" 2>&1 >/dev/null | wc -l)
  end=$(date +%s.%N)
  [ "$count" -eq "$LINES" ] || echo "  wc counted $count lines"
  c=$(python3 -c "print($n / $secs)")
  w=$(python3 -c "print($count / ($end - $start))")
  echo "  capture $(printf '%.0f' "$c") lines/s, wc -l $(printf '%.0f' "$w") lines/s"
  best_capture=$(python3 -c "print(max($best_capture, $c))")
  best_wc=$(python3 -c "print(max($best_wc, $w))")
done
python3 -c "print('  best of $ROUNDS: capture/wc = %.2f' % ($best_capture / $best_wc))"
