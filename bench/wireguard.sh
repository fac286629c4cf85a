#!/usr/bin/env bash
# The "wireguard" adapter against two wireguard-go devices over the same veth, same run
# (bench/wireguard.py): iperf3 TCP with 1 and 8 streams, ratio and the core's CPU per GB.
# Root only; prints figures and never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
for bin in iperf3 wireguard-go wg python3; do
  command -v "$bin" >/dev/null || { echo "wireguard.sh: $bin missing, skipped"; exit 0; }
done
[ -x "$BUILD_DIR/core/tessikCore" ] ||
  { echo "wireguard.sh: $BUILD_DIR/core/tessikCore not built, skipped"; exit 0; }
timeout 300 python3 bench/wireguard.py "$BUILD_DIR/core/tessikCore" "${WG_BENCH_SECONDS:-4}"
exit 0
