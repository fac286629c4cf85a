#!/usr/bin/env bash
# Goodput of our QUIC per congestion controller across a shaped link: two network namespaces
# of this run, each with a vde_switch tap, joined by wirefilter adding QUIC_LINK_DELAY_MS (15)
# each way (the kernel has no netem), and nftables in the server's namespace dropping
# QUIC_LINK_LOSS percent (3) of UDP datagrams each way. For each controller of QUIC_LINK_CCS
# ("cubic new_reno bbr bbr_vude_v1 brutal:MBIT", MBIT = QUIC_LINK_MBPS, 100) our server sends
# QUIC_LINK_BYTES (20 MB) to our client (quic_peer; the server's controller is the sender's);
# prints each goodput and its ratio to CUBIC's in the same run. Also with QUIC_LINK_LOSS=0.
# Root, ip, vde2, nft and openssl only (skipped otherwise). Never fails on figures.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
PEER="$BUILD_DIR/bench/quic_peer"
DELAY=${QUIC_LINK_DELAY_MS:-15}
LOSS=${QUIC_LINK_LOSS:-3}
MBPS=${QUIC_LINK_MBPS:-100}
BYTES=${QUIC_LINK_BYTES:-20000000}
CCS=${QUIC_LINK_CCS:-cubic new_reno bbr bbr_vude_v1 brutal:$MBPS}

[ "$(id -u)" = 0 ] || { echo "quic_link.sh: needs root for namespaces, skipped"; exit 0; }
for bin in ip vde_switch wirefilter nft openssl; do
  command -v "$bin" >/dev/null || { echo "quic_link.sh: $bin missing, skipped"; exit 0; }
done
[ -x "$PEER" ] || { echo "quic_link.sh: quic_peer not built, skipped"; exit 0; }

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash
CLIENT_NS=tsk_ql_c$$ SERVER_NS=tsk_ql_s$$
CLIENT_IP=10.203.71.1 SERVER_IP=10.203.71.2
trap 'cleanup; ip netns del "$CLIENT_NS" 2>/dev/null; ip netns del "$SERVER_NS" 2>/dev/null' EXIT

# A tap named $2 in namespace $1 on a switch at $WORK/$2.vde, with address $3.
add_side() {
  ip netns add "$1" && ip netns exec "$1" ip link set lo up || return 1
  ip netns exec "$1" vde_switch -t "$2" -s "$WORK/$2.vde" <&9 >"$WORK/$2.log" 2>&1 &
  PIDS+=($!)
  local tries=0
  until [ -e "$WORK/$2.vde/ctl" ] && ip netns exec "$1" ip link show "$2" >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -gt 100 ] && return 1
    sleep 0.05
  done
  ip netns exec "$1" ip addr add "$3/24" dev "$2" && ip netns exec "$1" ip link set "$2" up
}

# The switches and the filter stop at the end of their console, a FIFO this script holds open.
mkfifo "$WORK/console"
exec 9<>"$WORK/console"
add_side "$CLIENT_NS" "qlc$$" "$CLIENT_IP" && add_side "$SERVER_NS" "qls$$" "$SERVER_IP" ||
  { echo "quic_link.sh: the namespaces did not come up, skipped"; exit 0; }
wirefilter -v "$WORK/qlc$$.vde:$WORK/qls$$.vde" -d "$DELAY" <&9 >"$WORK/wirefilter.log" 2>&1 &
PIDS+=($!)
if [ "$LOSS" != 0 ]; then
  drop="meta l4proto udp numgen random mod 100 < $LOSS drop"
  ip netns exec "$SERVER_NS" nft -f - <<EOF || { echo "quic_link.sh: nft failed, skipped"; exit 0; }
table inet tsk_ql {
  chain i { type filter hook input priority 0; $drop; }
  chain o { type filter hook output priority 0; $drop; }
}
EOF
fi
# The link works once a datagram's address resolution got its answer across it.
crossed=0
for _ in $(seq 1 100); do
  ip netns exec "$CLIENT_NS" bash -c "echo > /dev/udp/$SERVER_IP/9" 2>/dev/null
  ip netns exec "$CLIENT_NS" ip neigh show "$SERVER_IP" | grep -q lladdr && { crossed=1; break; }
  sleep 0.1
done
[ "$crossed" = 1 ] || { echo "quic_link.sh: nothing crossed the link, skipped"; exit 0; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
echo "download of $BYTES bytes, ${DELAY} ms each way, ${LOSS} % loss each way"
cubic=""
port=4433
for cc in $CCS; do
  port=$((port + 1))
  ip netns exec "$SERVER_NS" "$PEER" server "$SERVER_IP:$port" "$WORK/cert.pem" "$WORK/key.pem" \
    "$cc" >"$WORK/server.log" 2>&1 &
  spid=$!
  PIDS+=($spid)
  sleep 0.5
  got="" secs=""
  read -r got secs < <(timeout 120 ip netns exec "$CLIENT_NS" "$PEER" client "$SERVER_IP:$port" "$BYTES")
  kill "$spid" 2>/dev/null
  mbit=$(awk -v b="${got:-0}" -v s="${secs:-0}" 'BEGIN {printf "%.1f", (s > 0 ? b * 8 / s / 1e6 : 0)}')
  [ "$cc" = cubic ] && cubic=$mbit
  ratio=$(awk -v a="$mbit" -v c="${cubic:-0}" 'BEGIN {if (c > 0) printf "%.2f", a / c; else printf "-"}')
  printf '  %-14s %s bytes in %s s: %s Mbit/s (%s of CUBIC)\n' "$cc" "${got:-0}" "${secs:-?}" "$mbit" "$ratio"
done
