#!/usr/bin/env bash
# Heap allocations of our QUIC pair per data packet in steady state (goal: 0): quic_alloc runs
# our server and client in one process, downloads QUIC_ALLOC_WARMUP (50 MB) and then counts
# every allocation of each end during QUIC_ALLOC_BYTES (200 MB) more. QUIC_ALLOC_STACKS=1 adds
# the allocating call stacks (and the sizes asked for there); QUIC_ALLOC_IDLE=N measures the heap
# that N idle connections hold instead (a stream's reader waiting at both ends). Prints figures;
# never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
BUILD_DIR=${BUILD_DIR:-build-release}
TOOL="$BUILD_DIR/bench/quic_alloc"
[ -x "$TOOL" ] || { echo "quic_alloc.sh: quic_alloc not built, skipped"; exit 0; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
"$TOOL" "$WORK/cert.pem" "$WORK/key.pem" "${QUIC_ALLOC_BYTES:-200000000}" \
  "${QUIC_ALLOC_WARMUP:-50000000}"
