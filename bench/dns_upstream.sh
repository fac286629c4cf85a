#!/usr/bin/env bash
# Queries per second of the engine's DNS over TLS and DNS over HTTPS upstream clients against
# one local unbound (answering a local zone itself, one thread), next to dnsperf's own DoT and
# DoH modes against the same server in the same run, at the same number of queries in flight.
# DoT: the engine keeps one query per connection (up to 8 pooled), so dnsperf gets one
# outstanding query per connection too. DoH: one HTTP/2 connection carrying all of them.
# UNBOUND_THREADS (default 1) gives the server more threads. Prints figures; never fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
secs=${DNS_BENCH_SECONDS:-10}
client="$build/bench/dns_upstream_bench"
for tool in dnsperf unbound openssl /usr/bin/time "$client"; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "$tool" ]; then
    echo "dns_upstream: $tool not available, skipped"
    exit 0
  fi
done
if ! unbound -V 2>/dev/null | grep -q libnghttp2; then
  echo "dns_upstream: unbound without DNS over HTTPS, skipped"
  exit 0
fi

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=dns.test \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

p_dot=$(free_port)
p_doh=$(free_port)
cat > "$WORK/unbound.conf" <<CONF
server:
  interface: 127.0.0.1@$p_dot
  interface: 127.0.0.1@$p_doh
  tls-port: $p_dot
  https-port: $p_doh
  tls-service-pem: "$WORK/cert.pem"
  tls-service-key: "$WORK/key.pem"
  http-endpoint: "/dns-query"
  http-max-streams: 1000
  incoming-num-tcp: 100
  do-daemonize: no
  username: ""
  chroot: ""
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: ${UNBOUND_THREADS:-1}
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "bench.example." redirect
  local-data: "bench.example. 3600 IN A 192.0.2.1"
remote-control:
  control-enable: no
CONF
unbound -d -c "$WORK/unbound.conf" 2>"$WORK/unbound.log" &
PIDS+=($!)

for _ in $(seq 1 50); do
  if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$p_doh),1)" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

for i in $(seq 0 99); do echo "host$i.bench.example A"; done > "$WORK/queries"

# Both print "<queries/s> <CPU microseconds per query>"; the CPU figure of dnsperf comes from
# its own user and system time over the whole run.
dnsperf_run() {  # mode port clients outstanding
  local out="$WORK/dnsperf.out"
  /usr/bin/time -f "%U %S" -o "$WORK/dnsperf.time" \
    dnsperf -m "$1" -s 127.0.0.1 -p "$2" -d "$WORK/queries" -l "$secs" -c "$3" -q "$4" \
    -O "doh-uri=https://127.0.0.1:$2/dns-query" >"$out" 2>&1 || true
  awk -v t="$(tail -1 "$WORK/dnsperf.time")" '
    /Queries completed/ {n = $3}
    /Queries per second/ {q = $4}
    END {split(t, c, " "); printf "%.0f %.1f", q, (n ? (c[1] + c[2]) * 1e6 / n : 0)}' "$out"
}

engine_run() {  # kind target concurrency
  "$client" "$1" "$2" "$3" "$secs" | awk '{printf "%.0f %.1f", $2, $4}'
}

printf '%-5s %9s %11s %11s %7s %14s %14s\n' kind in-flight "engine q/s" "dnsperf q/s" ratio \
  "engine cpu-us" "dnsperf cpu-us"
row() {  # kind in-flight "engine q/s cpu" "dnsperf q/s cpu"
  awk -v k="$1" -v c="$2" -v e="$3" -v d="$4" 'BEGIN {
    split(e, a, " "); split(d, b, " ")
    printf "%-5s %9d %11d %11d %7.2f %14.1f %14.1f\n", k, c, a[1], b[1], (b[1] ? a[1]/b[1] : 0), a[2], b[2]
  }'
}
row dot 8 "$(engine_run tls "127.0.0.1:$p_dot" 8)" "$(dnsperf_run dot "$p_dot" 8 8)"
for c in 16 64; do
  row doh "$c" "$(engine_run https "https://127.0.0.1:$p_doh/dns-query" "$c")" \
    "$(dnsperf_run doh "$p_doh" 1 "$c")"
done
