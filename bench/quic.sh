#!/usr/bin/env bash
# Our QUIC against Debian's ngtcp2 examples, same machine, same run: one download of
# QUIC_BENCH_BYTES (1 GB) on 127.0.0.1 by our client from our server, and by gtlsclient from
# gtlsserver (a file on tmpfs, written to tmpfs). Throughput and CPU seconds of each end are
# printed with the ratios ours / ngtcp2's. QUIC_BENCH_RUNS (1) downloads by both pairs in
# turn that many times, each run's ratios against the ngtcp2 run just before it, then their
# medians: on a busy machine one run of either pair swings by a third. Each run also downloads
# the same bytes over one TLS 1.3 stream of our engine on loopback TCP (quic_peer tls-server /
# tls-client) and prints our QUIC's throughput against it (goal >= 0.5x).
# Then handshakes: our load client (quic_peer handshakes: QUIC_BENCH_INFLIGHT (4) at a time on
# each of QUIC_BENCH_HANDSHAKE_THREADS (3) threads, so that the client does not limit either
# server; QUIC_BENCH_HANDSHAKE_SECONDS (5)) against our server and gtlsserver (both on one
# thread) with the same P-256 certificate, in turn QUIC_BENCH_RUNS times: handshakes per second
# and server CPU per handshake, ours / gtlsserver's (goal: >= 2x per second). Ours is measured
# twice: on one thread like gtlsserver, and as TUIC's listener ships it (quic_peer
# server-spread: read on one thread, its connections spread over a worker per core; the
# listener alone spreads nothing unless given workers). Prints figures; never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
BUILD_DIR=${BUILD_DIR:-build-release}
PEER="$BUILD_DIR/bench/quic_peer"
BYTES=${QUIC_BENCH_BYTES:-1000000000}
RUNS=${QUIC_BENCH_RUNS:-1}
HS_SECONDS=${QUIC_BENCH_HANDSHAKE_SECONDS:-5}
INFLIGHT=${QUIC_BENCH_INFLIGHT:-4}
HS_THREADS=${QUIC_BENCH_HANDSHAKE_THREADS:-3}

command -v gtlsserver >/dev/null && command -v gtlsclient >/dev/null ||
  { echo "quic.sh: ngtcp2-server / ngtcp2-client missing, skipped"; exit 0; }
[ -x "$PEER" ] || { echo "quic.sh: quic_peer not built, skipped"; exit 0; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
SHM=$(mktemp -d /dev/shm/quicbench.XXXXXX)
trap 'rm -rf "$SHM"; cleanup' EXIT
mkdir -p "$SHM/docs" "$SHM/down"
head -c "$BYTES" /dev/zero >"$SHM/docs/blob"

# CPU seconds (user + system) of a process, from /proc, before it ends.
cpu_of() { awk '{printf "%.2f", ($14 + $15) / 100}' "/proc/$1/stat" 2>/dev/null; }

# ngtcp2's pair: sets ng_secs, ng_got, ng_server_cpu, ng_client_cpu.
ngtcp2_run() {
  local port spid start end
  port=$(free_port)
  gtlsserver -q -d "$SHM/docs" 127.0.0.1 "$port" "$WORK/key.pem" "$WORK/cert.pem" \
    >"$WORK/gtlsserver.log" 2>&1 &
  spid=$!
  PIDS+=($spid)
  sleep 0.5
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$WORK/gtlsclient.time" gtlsclient -q --exit-on-all-streams-close \
    --download "$SHM/down" 127.0.0.1 "$port" "https://localhost:$port/blob" >/dev/null 2>&1
  end=$(date +%s.%N)
  ng_server_cpu=$(cpu_of "$spid")
  ng_client_cpu=$(awk '{printf "%.2f", $1 + $2}' "$WORK/gtlsclient.time")
  ng_secs=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
  ng_got=$(stat -c %s "$SHM/down/blob" 2>/dev/null || echo 0)
  rm -f "$SHM/down/blob"
  kill "$spid" 2>/dev/null
}

# Ours: sets our_secs, our_got, our_server_cpu, our_client_cpu.
ours_run() {
  local port spid
  port=$(free_port)
  "$PEER" server "$port" "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/peer.log" 2>&1 &
  spid=$!
  PIDS+=($spid)
  sleep 0.5
  our_got="" our_secs=""
  /usr/bin/time -f "%U %S" -o "$WORK/peer.time" "$PEER" client "$port" "$BYTES" >"$WORK/client.out"
  read -r our_got our_secs <"$WORK/client.out"
  our_server_cpu=$(cpu_of "$spid")
  our_client_cpu=$(awk '{printf "%.2f", $1 + $2}' "$WORK/peer.time")
  kill "$spid" 2>/dev/null
}

# One TLS stream of ours over TCP: sets tls_secs, tls_got.
tls_run() {
  local port spid
  port=$(free_port)
  "$PEER" tls-server "$port" "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/tls.log" 2>&1 &
  spid=$!
  PIDS+=($spid)
  sleep 0.5
  tls_got="" tls_secs=""
  "$PEER" tls-client "$port" "$BYTES" >"$WORK/tls.out"
  read -r tls_got tls_secs <"$WORK/tls.out"
  kill "$spid" 2>/dev/null
}

# Handshakes against a server started by "$@" with PORT in its arguments: sets hs_rate,
# hs_failed, hs_cpu (server CPU-ms per handshake).
handshake_run() {
  local alpn=$1 port spid cpu0 cpu1 count failed secs
  shift
  port=$(free_port)
  "${@//PORT/$port}" >"$WORK/hs_server.log" 2>&1 &
  spid=$!
  PIDS+=($spid)
  sleep 0.5
  cpu0=$(cpu_of "$spid")
  read -r count failed secs < <("$PEER" handshakes "$port" "$HS_SECONDS" "$alpn" "$INFLIGHT" "$HS_THREADS")
  cpu1=$(cpu_of "$spid")
  kill "$spid" 2>/dev/null
  hs_failed=${failed:-?}
  hs_rate=$(awk -v d="${count:-0}" -v s="${secs:-0}" 'BEGIN {printf "%.0f", (s > 0 ? d / s : 0)}')
  hs_cpu=$(awk -v d="${count:-0}" -v a="$cpu0" -v b="$cpu1" \
    'BEGIN {printf "%.3f", (d > 0 ? (b - a) * 1000 / d : 0)}')
}

: >"$WORK/ratios"
for run in $(seq 1 "$RUNS"); do
  ngtcp2_run
  ours_run
  tls_run
  [ "$RUNS" -gt 1 ] && echo "run $run of $RUNS"
  echo "download of $BYTES bytes over 127.0.0.1"
  echo "  ngtcp2: ${ng_got} bytes in ${ng_secs} s, server ${ng_server_cpu} CPU-s, client ${ng_client_cpu} CPU-s"
  echo "  ours:   ${our_got:-0} bytes in ${our_secs:-?} s, server ${our_server_cpu} CPU-s, client ${our_client_cpu} CPU-s"
  echo "  our TLS over TCP: ${tls_got:-0} bytes in ${tls_secs:-?} s"
  awk -v a="${our_secs:-0}" -v b="$ng_secs" -v sa="$our_server_cpu" -v sb="$ng_server_cpu" \
    -v ca="$our_client_cpu" -v cb="$ng_client_cpu" -v t="${tls_secs:-0}" -v out="$WORK/ratios" 'BEGIN {
    if (a > 0) printf "  throughput ours/ngtcp2: %.2f\n", b / a;
    if (sb > 0) printf "  server CPU per GB ours/ngtcp2: %.2f\n", sa / sb;
    if (cb > 0) printf "  client CPU per GB ours/ngtcp2: %.2f\n", ca / cb;
    if (a > 0 && t > 0) printf "  throughput ours/our TLS over TCP: %.2f\n", t / a;
    if (a > 0 && sb > 0 && cb > 0 && t > 0) printf "%f %f %f %f\n", b / a, sa / sb, ca / cb, t / a >>out;
  }'
done

: >"$WORK/hs_ratios"
for run in $(seq 1 "$RUNS"); do
  handshake_run h3 gtlsserver -q 127.0.0.1 PORT "$WORK/key.pem" "$WORK/cert.pem"
  ng_rate=$hs_rate ng_failed=$hs_failed ng_cpu=$hs_cpu
  handshake_run h3 "$PEER" server PORT "$WORK/cert.pem" "$WORK/key.pem"
  one_rate=$hs_rate one_failed=$hs_failed one_cpu=$hs_cpu
  handshake_run h3 "$PEER" server-spread PORT "$WORK/cert.pem" "$WORK/key.pem"
  [ "$RUNS" -gt 1 ] && echo "handshake run $run of $RUNS"
  echo "full handshakes, one load client, $INFLIGHT at a time on $HS_THREADS threads, P-256 certificate"
  echo "  gtlsserver (one thread): $ng_rate/s ($ng_failed failed), server $ng_cpu CPU-ms each"
  echo "  ours, one thread:        $one_rate/s ($one_failed failed), server $one_cpu CPU-ms each"
  echo "  ours, as TUIC ships it:  $hs_rate/s ($hs_failed failed), server $hs_cpu CPU-ms each"
  awk -v a="$one_rate" -v s="$hs_rate" -v b="$ng_rate" -v ca="$one_cpu" -v cs="$hs_cpu" \
    -v cb="$ng_cpu" -v out="$WORK/hs_ratios" 'BEGIN {
    if (b > 0) printf "  handshakes per second ours/gtlsserver: %.2f one thread, %.2f as shipped\n", a / b, s / b;
    if (cb > 0) printf "  server CPU per handshake ours/gtlsserver: %.2f one thread, %.2f as shipped\n", ca / cb, cs / cb;
    if (b > 0 && cb > 0) printf "%f %f %f %f\n", a / b, ca / cb, s / b, cs / cb >>out;
  }'
done

# The median of column $2 of file $1.
median_of() {
  awk -v c="$2" '{print $c}' "$1" | sort -g |
    awk '{v[NR] = $1} END {if (NR) printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

if [ "$RUNS" -gt 1 ]; then
  echo "medians of $(wc -l <"$WORK/ratios") download runs, $(wc -l <"$WORK/hs_ratios") handshake runs"
  echo "  throughput ours/ngtcp2: $(median_of "$WORK/ratios" 1)"
  echo "  server CPU per GB ours/ngtcp2: $(median_of "$WORK/ratios" 2)"
  echo "  client CPU per GB ours/ngtcp2: $(median_of "$WORK/ratios" 3)"
  echo "  throughput ours/our TLS over TCP: $(median_of "$WORK/ratios" 4)"
  echo "  handshakes per second ours/gtlsserver, one thread: $(median_of "$WORK/hs_ratios" 1)"
  echo "  server CPU per handshake ours/gtlsserver, one thread: $(median_of "$WORK/hs_ratios" 2)"
  echo "  handshakes per second ours/gtlsserver, as shipped: $(median_of "$WORK/hs_ratios" 3)"
  echo "  server CPU per handshake ours/gtlsserver, as shipped: $(median_of "$WORK/hs_ratios" 4)"
fi
