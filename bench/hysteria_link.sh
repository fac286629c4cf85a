#!/usr/bin/env bash
# Brutal across a shaped link: two network namespaces of this run joined by a vde_switch in
# each and wirefilter between them (HYSTERIA_LINK_DELAY_MS, 20, each way; the kernel has no
# netem), with nftables in the server's namespace dropping HYSTERIA_LINK_LOSS percent (3) of
# the UDP datagrams both ways. In the server's namespace: iperf3, a tessikCore with a
# "hysteria2" listener and the Hysteria version 1 test server (the product has no version 1
# server); in the client's: a tessikCore whose `tunnels` forward to iperf3 through a Hysteria2
# node at "up"/"down" HYSTERIA_LINK_MBPS (50), the same node without rates (BBR), and a
# version 1 node at that rate. One iperf3 stream each way per node, HYSTERIA_LINK_SECONDS (10)
# each; prints the goodput and its ratio to the configured rate (goal: within 10 %).
# Root, ip, vde2, nft, iperf3, openssl, python3 only (skipped otherwise). Never fails on figures.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
V1_SERVER="$BUILD_DIR/tests/integration/hysteria_v1_server"
DELAY=${HYSTERIA_LINK_DELAY_MS:-20}
LOSS=${HYSTERIA_LINK_LOSS:-3}
MBPS=${HYSTERIA_LINK_MBPS:-50}
SECS=${HYSTERIA_LINK_SECONDS:-10}
PASSWORD=bench-pass

[ "$(id -u)" = 0 ] || { echo "hysteria_link.sh: needs root for namespaces, skipped"; exit 0; }
for bin in ip vde_switch wirefilter nft iperf3 openssl python3; do
  command -v "$bin" >/dev/null || { echo "hysteria_link.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$V1_SERVER"; do
  [ -x "$tool" ] || { echo "hysteria_link.sh: $tool not built, skipped"; exit 0; }
done

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
NS_C=tsk_hyl_c$$
NS_S=tsk_hyl_s$$
IP_C=10.203.61.1
IP_S=10.203.61.2
# The processes go first (common.bash's cleanup), then the namespaces.
trap 'cleanup; ip netns del "$NS_C" 2>/dev/null; ip netns del "$NS_S" 2>/dev/null' EXIT
in_c() { ip netns exec "$NS_C" "$@"; }
in_s() { ip netns exec "$NS_S" "$@"; }

# ---------------------------------------------------------------- the shaped link
if ! ip netns add "$NS_C" || ! ip netns add "$NS_S"; then
  echo "hysteria_link.sh: no namespaces, skipped"
  exit 0
fi
in_c ip link set lo up
in_s ip link set lo up
# The switches and the filter end at the end of their console (standard input): a FIFO held open.
mkfifo "$WORK/console"
exec 8<>"$WORK/console"
for side in "c $NS_C $IP_C" "s $NS_S $IP_S"; do
  set -- $side
  ip netns exec "$2" vde_switch -t "hyl$1$$" -s "$WORK/$1.vde" <&8 >"$WORK/vde_$1.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do
    [ -e "$WORK/$1.vde/ctl" ] && ip netns exec "$2" ip link show dev "hyl$1$$" >/dev/null 2>&1 && break
    sleep 0.05
  done
  ip netns exec "$2" ip addr add "$3/24" dev "hyl$1$$" &&
    ip netns exec "$2" ip link set "hyl$1$$" up ||
    { echo "hysteria_link.sh: the tap did not come up, skipped"; exit 0; }
done
wirefilter -v "$WORK/c.vde:$WORK/s.vde" -d "$DELAY" <&8 >"$WORK/wirefilter.log" 2>&1 &
PIDS+=($!)
crossed=0
for _ in $(seq 1 100); do
  in_c python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.1)
s.connect((sys.argv[1], 7)); s.send(b"p")
try:
    s.recv(1)
except ConnectionRefusedError:
    sys.exit(0)
except OSError:
    pass
sys.exit(1)' "$IP_S" && { crossed=1; break; }
done
[ "$crossed" = 1 ] || { echo "hysteria_link.sh: nothing crossed the link, skipped"; exit 0; }
rule="meta l4proto udp numgen random mod 100 < $LOSS counter drop"
in_s nft -f - <<EOF || { echo "hysteria_link.sh: nft failed, skipped"; exit 0; }
table inet tsk_hyl_loss {
  chain in { type filter hook input priority 0; $rule; }
  chain out { type filter hook output priority 0; $rule; }
}
EOF

# ---------------------------------------------------------------- servers
IPERF_PORT=5201 H2_PORT=8443 V1_PORT=8444
in_s iperf3 -s -B 127.0.0.1 -p "$IPERF_PORT" >"$WORK/iperf3.log" 2>&1 &
PIDS+=($!)
in_s "$V1_SERVER" "$IP_S" "$V1_PORT" "$PASSWORD" >"$WORK/v1.log" 2>&1 &
PIDS+=($!)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
cat >"$WORK/server.yaml" <<EOF
mixed-port: 7080
allow-lan: true
log-level: warning
listeners:
  - name: h2
    type: hysteria2
    port: $H2_PORT
    listen: $IP_S
    users: {b: $PASSWORD}
    certificate: |
$(sed 's/^/      /' "$WORK/cert.pem")
    private-key: |
$(sed 's/^/      /' "$WORK/key.pem")
rules:
  - MATCH,DIRECT
EOF
cat >"$WORK/client.yaml" <<EOF
mixed-port: 7081
log-level: warning
proxies:
  - {name: brutal, type: hysteria2, server: $IP_S, port: $H2_PORT, password: $PASSWORD,
     up: "$MBPS Mbps", down: "$MBPS Mbps", skip-cert-verify: true}
  - {name: bbr, type: hysteria2, server: $IP_S, port: $H2_PORT, password: $PASSWORD,
     skip-cert-verify: true}
  - {name: v1, type: hysteria, server: $IP_S, port: $V1_PORT, auth-str: $PASSWORD,
     up: "$MBPS Mbps", down: "$MBPS Mbps", skip-cert-verify: true}
tunnels:
  - tcp,127.0.0.1:7001,127.0.0.1:$IPERF_PORT,brutal
  - tcp,127.0.0.1:7002,127.0.0.1:$IPERF_PORT,bbr
  - tcp,127.0.0.1:7003,127.0.0.1:$IPERF_PORT,v1
rules:
  - MATCH,DIRECT
EOF

# ns_core NS PROFILE NAME PORT: tessikCore by the scripts/ driver inside NS, its home in this
# run's directory; waits until PORT listens there (a connection to a forward would reach
# iperf3 and spoil its next test). Fails, printing the driver's first lines.
ns_core() {
  local out="$WORK/core.$3.out"
  ip netns exec "$1" env XDG_CONFIG_HOME="$WORK/home.$3" python3 scripts/run_core.py "$CORE" "$2" \
    >"$out" 2>&1 &
  PIDS+=($!)
  local i
  for i in $(seq 1 400); do
    grep -qs '^run: mixed port' "$out" &&
      [ -n "$(ip netns exec "$1" ss -Hltn "sport = :$4")" ] && return 0
    sleep 0.05
  done
  echo "hysteria_link.sh: tessikCore ($3) did not come up:"
  sed 's/^/  /' "$out" | head -20
  return 1
}
ns_core "$NS_S" "$WORK/server.yaml" server 7080 || exit 0
ns_core "$NS_C" "$WORK/client.yaml" client 7003 || exit 0
grep -q ready "$WORK/v1.log" || { echo "hysteria_link.sh: the v1 server did not start"; exit 0; }

# turn NODE DIR: one iperf3 stream through NODE's forward; prints "node-dir bits_per_second".
turn() {
  local port args=()
  case $1 in brutal) port=7001 ;; bbr) port=7002 ;; v1) port=7003 ;; esac
  [ "$2" = down ] && args=(-R)
  in_c iperf3 -c 127.0.0.1 -p "$port" -J -t "$SECS" "${args[@]}" 2>/dev/null |
    tee -a "$WORK/iperf.json" | python3 -c '
import json, sys
try:
    print(sys.argv[1], json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"])
except (ValueError, KeyError):
    print(sys.argv[1], 0)' "$1-$2"
  return 0
}
for node in brutal bbr v1; do
  for dir in up down; do turn "$node" "$dir"; done
done >"$WORK/link"
if grep -q " 0$" "$WORK/link"; then
  echo "hysteria_link.sh: a transfer failed; the client core said:"
  grep -v "^run:" "$WORK/core.client.out" | tail -5 | sed "s/^/  /"
  grep "\"error\"" "$WORK/iperf.json" | sed "s/^/  iperf3: /"
  echo "and the server core:"
  grep -v "^run:" "$WORK/core.server.out" | tail -8 | sed "s/^/  /"
fi
dropped=$(in_s nft list table inet tsk_hyl_loss |
  awk '{for (i = 1; i < NF; i++) if ($i == "packets") s += $(i + 1)} END {print s + 0}')

echo "Across $DELAY ms each way and $LOSS % UDP loss both ways, one iperf3 stream of $SECS s"
echo "(nftables dropped $dropped datagrams in all)"
python3 - "$WORK/link" "$MBPS" <<'PY'
import sys
rate = float(sys.argv[2])
names = {"brutal": "Hysteria2, Brutal", "bbr": "Hysteria2, BBR", "v1": "version 1, Brutal"}
print("  %-19s %-5s %9s %10s" % ("", "", "Mbit/s", "vs %g" % rate))
for line in open(sys.argv[1]):
    who, bps = line.split()
    node, d = who.split("-")
    mbps = float(bps) / 1e6
    print("  %-19s %-5s %9.1f %10.2f" % (names[node], d, mbps, mbps / rate))
PY
