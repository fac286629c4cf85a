#!/usr/bin/env bash
# TUN mode against the mixed port in network namespaces (bench/tun.py): TCP 1 and 8 streams up
# and down with the core's CPU per GB, UDP packets per second and loss against the mixed port's
# UDP relay, RSS per held flow, per stack.
# Root only; prints figures and never fails on them.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
for bin in iperf3 nginx ss-server dnsmasq python3; do
  command -v "$bin" >/dev/null || { echo "tun.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$BUILD_DIR/core/tessikCore" "$BUILD_DIR/bench/socks_bench" "$BUILD_DIR/bench/udp_flood"; do
  [ -x "$tool" ] || { echo "tun.sh: $tool not built, skipped"; exit 0; }
done
timeout 600 python3 bench/tun.py "$BUILD_DIR/core/tessikCore" "$BUILD_DIR/bench/socks_bench" \
  "$BUILD_DIR/bench/udp_flood" "${TUN_BENCH_SECONDS:-4}"
exit 0
