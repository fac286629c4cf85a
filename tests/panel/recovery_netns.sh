#!/usr/bin/env bash
# The panel's recovery across two network namespaces made here: the app's test (with its
# tessikCore) in one, the panel stand-ins and ss-server in the other on its veth address; the
# test itself adds and removes the nftables rule in its own namespace. Needs root, ip, nft and
# ss-server (skipped otherwise). Usage: recovery_netns.sh <app_tests>
set -euo pipefail
tests="$1"
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
for tool in ip nft ss-server openssl; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (bash scripts/setup)"; exit 77; }
done
app="tsk-rec-app-$$"
peer="tsk-rec-peer-$$"
cleanup() {
  ip netns del "$app" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$app"
ip netns add "$peer"
ip link add "tra$$" type veth peer name "trp$$"
ip link set "tra$$" netns "$app"
ip link set "trp$$" netns "$peer"
ip -n "$app" addr add 10.200.59.1/24 dev "tra$$"
ip -n "$peer" addr add 10.200.59.2/24 dev "trp$$"
for ns in "$app" "$peer"; do
  ip -n "$ns" link set lo up
done
ip -n "$app" link set "tra$$" up
ip -n "$peer" link set "trp$$" up
export QT_QPA_PLATFORM=offscreen
TESSIK_RECOVERY_PEER_NS="$peer" TESSIK_RECOVERY_PEER_IP=10.200.59.2 \
  ip netns exec "$app" "$tests" --gtest_filter="RecoveryNetns.*"
