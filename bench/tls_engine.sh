#!/usr/bin/env bash
# The TLS engine against OpenSSL on the same machine, same run:
#  - record protection: the engine's 16 KiB AES-128-GCM records against
#    `openssl speed -evp aes-128-gcm` at 16 KiB (ratio of bytes per second);
#  - handshake CPU: full handshakes of the engine's plain and "chrome" hellos against
#    `openssl s_time -new` with OpenSSL's own client, both against one `openssl s_server`
#    (ratio of handshakes per CPU second);
#  - ML-KEM-768 and the in-process plain/REALITY handshakes from bench_tls_engine.
# Prints figures; never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
BUILD_DIR=${BUILD_DIR:-build-release}
MICRO="$BUILD_DIR/bench/bench_tls_engine"
CLIENT="$BUILD_DIR/bench/tls_handshake_client"
SECONDS_EACH=${TLS_BENCH_SECONDS:-5}

command -v openssl >/dev/null || { echo "tls_engine.sh: openssl missing, skipped"; exit 0; }
[ -x "$MICRO" ] && [ -x "$CLIENT" ] || { echo "tls_engine.sh: benchmarks not built, skipped"; exit 0; }

# Record layer.
ossl=$(openssl speed -evp aes-128-gcm -bytes 16384 -seconds "$SECONDS_EACH" 2>/dev/null |
  awk '/^AES-128-GCM|^aes-128-gcm/ {v=$NF; sub(/k$/, "", v); print v * 1000}')
ours=$("$MICRO" --benchmark_filter=RecordSeal --benchmark_min_time="$SECONDS_EACH" \
  --benchmark_format=csv 2>/dev/null | awk -F, '/RecordSeal/ {print $6}')
echo "record AES-128-GCM 16 KiB: engine ${ours:-?} B/s, openssl speed ${ossl:-?} B/s"
if [ -n "${ours:-}" ] && [ -n "${ossl:-}" ]; then
  awk -v a="$ours" -v b="$ossl" 'BEGIN {printf "  ratio engine/openssl: %.2f\n", a / b}'
fi

# Handshakes against one server.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
port=$(free_port)
openssl s_server -accept "127.0.0.1:$port" -cert "$WORK/cert.pem" -key "$WORK/key.pem" -quiet \
  -no_ticket </dev/null >"$WORK/s_server.log" 2>&1 &
PIDS+=($!)
sleep 0.5
s_time=$(openssl s_time -connect "127.0.0.1:$port" -new -time "$SECONDS_EACH" 2>/dev/null |
  awk '/connections\/user sec/ {for (i = 1; i <= NF; i++) if ($i ~ /connections\/user/) print $(i - 1)}' | head -1)
echo "openssl s_time -new: ${s_time:-?} handshakes/user-second"
for fp in "" chrome; do
  line=$("$CLIENT" "$port" "$SECONDS_EACH" $fp)
  rate=$(echo "$line" | awk '{print $(NF - 1)}')
  echo "engine ${fp:-plain}: $line"
  if [ -n "${s_time:-}" ] && [ -n "${rate:-}" ]; then
    awk -v a="$s_time" -v b="$rate" 'BEGIN {printf "  CPU per handshake, engine/openssl: %.2f\n", a / b}'
  fi
done

"$MICRO" --benchmark_filter='MlKem|Handshake' 2>/dev/null
