#!/usr/bin/env bash
# Our QUIC against Debian's ngtcp2 examples, same machine, same run: one download of
# QUIC_BENCH_BYTES (1 GB) on 127.0.0.1 by our client from our server, and by gtlsclient from
# gtlsserver (a file on tmpfs, written to tmpfs). Throughput and CPU seconds of each end are
# printed with the ratios ours / ngtcp2's. QUIC_BENCH_RUNS (1) downloads by both pairs in
# turn that many times, each run's ratios against the ngtcp2 run just before it, then their
# medians: on a busy machine one run of either pair swings by a third. Prints figures; never
# fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
BUILD_DIR=${BUILD_DIR:-build-release}
PEER="$BUILD_DIR/bench/quic_peer"
BYTES=${QUIC_BENCH_BYTES:-1000000000}
RUNS=${QUIC_BENCH_RUNS:-1}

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

: >"$WORK/ratios"
for run in $(seq 1 "$RUNS"); do
  ngtcp2_run
  ours_run
  [ "$RUNS" -gt 1 ] && echo "run $run of $RUNS"
  echo "download of $BYTES bytes over 127.0.0.1"
  echo "  ngtcp2: ${ng_got} bytes in ${ng_secs} s, server ${ng_server_cpu} CPU-s, client ${ng_client_cpu} CPU-s"
  echo "  ours:   ${our_got:-0} bytes in ${our_secs:-?} s, server ${our_server_cpu} CPU-s, client ${our_client_cpu} CPU-s"
  awk -v a="${our_secs:-0}" -v b="$ng_secs" -v sa="$our_server_cpu" -v sb="$ng_server_cpu" \
    -v ca="$our_client_cpu" -v cb="$ng_client_cpu" -v out="$WORK/ratios" 'BEGIN {
    if (a > 0) printf "  throughput ours/ngtcp2: %.2f\n", b / a;
    if (sb > 0) printf "  server CPU per GB ours/ngtcp2: %.2f\n", sa / sb;
    if (cb > 0) printf "  client CPU per GB ours/ngtcp2: %.2f\n", ca / cb;
    if (a > 0 && sb > 0 && cb > 0) printf "%f %f %f\n", b / a, sa / sb, ca / cb >>out;
  }'
done

if [ "$RUNS" -gt 1 ]; then
  echo "medians of $(wc -l <"$WORK/ratios") runs"
  for column in 1 2 3; do
    median=$(awk -v c="$column" '{print $c}' "$WORK/ratios" | sort -g |
      awk '{v[NR] = $1} END {if (NR) printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
    case $column in
      1) echo "  throughput ours/ngtcp2: $median" ;;
      2) echo "  server CPU per GB ours/ngtcp2: $median" ;;
      3) echo "  client CPU per GB ours/ngtcp2: $median" ;;
    esac
  done
fi
