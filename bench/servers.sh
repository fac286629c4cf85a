#!/usr/bin/env bash
# The protocol servers against Debian's servers of the same protocols, same machine, same run,
# one client for both (v2ray, with a SOCKS inbound per server):
#  - Shadowsocks aes-128-gcm: tessikCore's "shadowsocks" listener against ss-server;
#  - VMess aes-128-gcm (alterId 0, tcp): its "vmess" listener against v2ray's vmess inbound;
#  - Trojan over TLS: its "trojan" listener against trojan 1.16 in server mode;
#  - throughput: socks_bench stream (it serves its own target) through v2ray, 1 and 8 streams,
#    both directions (Trojan: upload only, see below), rounds taking turns: ratio ours/theirs (goal: at least 1.2) and the
#    server process's CPU seconds per GB, ratio (goal: at most 0.8);
#  - memory: IDLE idle streams (default 2000) held through the client to a sink: VmRSS growth
#    of the server per held stream, ours against theirs (goal: at most 0.5), and how far the
#    server's VmRSS is back toward its baseline once they are closed.
# SERVERS_BENCH_PARTS picks parts (default "throughput memory"), SERVERS_BENCH_PROTOCOLS the
# protocols (default "ss vmess trojan"). Prints figures; never fails on them. Needs v2ray,
# ss-server, trojan, openssl, python3 and socks_bench (a protocol whose peer is missing is
# skipped).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
SOCKS_BENCH="$BUILD_DIR/bench/socks_bench"
DURATION=${SERVERS_BENCH_SECONDS:-4}
ROUNDS=${SERVERS_BENCH_ROUNDS:-3}
IDLE=${SERVERS_BENCH_IDLE:-2000}
PARTS=" ${SERVERS_BENCH_PARTS:-throughput memory} "
PROTOCOLS=${SERVERS_BENCH_PROTOCOLS:-ss vmess trojan}
UUID=b831381d-6324-4d53-ad4f-8cda48b30811
PASSWORD="benchmark password"

for bin in v2ray openssl python3; do
  command -v "$bin" >/dev/null || { echo "servers.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$SOCKS_BENCH"; do
  [ -x "$tool" ] || { echo "servers.sh: $tool not built, skipped"; exit 0; }
done
command -v ss-server >/dev/null || PROTOCOLS=${PROTOCOLS//ss/}
command -v trojan >/dev/null || PROTOCOLS=${PROTOCOLS//trojan/}
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

SINK_OUT="$WORK/sink.out"
python3 tests/interop/peers.py sink >"$SINK_OUT" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$SINK_OUT")
# In the core's home directory (the one start_core gives it): the core opens no file outside it.
CORE_HOME="$WORK/home/velmora"
mkdir -p "$CORE_HOME"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$CORE_HOME/key.pem" -out "$CORE_HOME/cert.pem" \
  >/dev/null 2>&1

# ---------------------------------------------------------------- their servers
declare -A THEIR_PID THEIR_PORT OUR_PORT OURS_SOCKS THEIRS_SOCKS
for p in ss vmess trojan; do
  THEIR_PORT[$p]=$(free_port)
  OUR_PORT[$p]=$(free_port)
  OURS_SOCKS[$p]=$(free_port)
  THEIRS_SOCKS[$p]=$(free_port)
done
if [[ " $PROTOCOLS " == *" ss "* ]]; then
  ss-server -s 127.0.0.1 -p "${THEIR_PORT[ss]}" -k "$PASSWORD" -m aes-128-gcm \
    >"$WORK/ss-server.out" 2>&1 &
  THEIR_PID[ss]=$!
  PIDS+=($!)
fi
if [[ " $PROTOCOLS " == *" vmess "* ]]; then
  cat >"$WORK/v2-server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [{"listen": "127.0.0.1", "port": ${THEIR_PORT[vmess]}, "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  v2ray -config "$WORK/v2-server.json" >"$WORK/v2-server.out" 2>&1 &
  THEIR_PID[vmess]=$!
  PIDS+=($!)
fi
if [[ " $PROTOCOLS " == *" trojan "* ]]; then
  cat >"$WORK/trojan.json" <<JSON
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": ${THEIR_PORT[trojan]},
 "remote_addr": "127.0.0.1", "remote_port": $SINK_PORT, "password": ["$PASSWORD"],
 "log_level": 5, "ssl": {"cert": "$CORE_HOME/cert.pem", "key": "$CORE_HOME/key.pem"}}
JSON
  trojan -c "$WORK/trojan.json" >"$WORK/trojan.out" 2>&1 &
  THEIR_PID[trojan]=$!
  PIDS+=($!)
fi

# ---------------------------------------------------------------- our servers
cat >"$WORK/profile.yaml" <<YAML
allow-lan: false
mode: rule
log-level: warning
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: ${OUR_PORT[ss]},
     cipher: aes-128-gcm, password: "$PASSWORD", udp: false}
  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: ${OUR_PORT[vmess]},
     users: [{username: bench, uuid: $UUID, alterId: 0}]}
  - {name: tj-in, type: trojan, listen: 127.0.0.1, port: ${OUR_PORT[trojan]},
     users: [{username: bench, password: "$PASSWORD"}],
     certificate: $CORE_HOME/cert.pem, private-key: $CORE_HOME/key.pem}
rules:
  - MATCH,DIRECT
YAML
if ! start_core "$CORE" "$WORK/profile.yaml"; then
  echo "servers.sh: skipped"
  exit 0
fi
for p in $PROTOCOLS; do
  if ! wait_accepting "${OUR_PORT[$p]}"; then
    echo "servers.sh: our $p server does not accept, skipped:"
    grep -iE "warn|error" "$WORK/core.out" | head -5 | sed 's/^/  /'
    exit 0
  fi
  wait_accepting "${THEIR_PORT[$p]}" || { echo "servers.sh: their $p server does not accept"; exit 0; }
done

# ---------------------------------------------------------------- the client
# outbound PROTOCOL PORT TAG: v2ray's outbound of the protocol to 127.0.0.1:PORT.
outbound() {
  case $1 in
    ss) echo "{\"tag\": \"$3\", \"protocol\": \"shadowsocks\", \"settings\": {\"servers\": [
      {\"address\": \"127.0.0.1\", \"port\": $2, \"method\": \"aes-128-gcm\",
       \"password\": \"$PASSWORD\"}]}}" ;;
    vmess) echo "{\"tag\": \"$3\", \"protocol\": \"vmess\", \"settings\": {\"vnext\": [
      {\"address\": \"127.0.0.1\", \"port\": $2, \"users\": [{\"id\": \"$UUID\", \"alterId\": 0,
       \"security\": \"aes-128-gcm\"}]}]}}" ;;
    trojan) echo "{\"tag\": \"$3\", \"protocol\": \"trojan\", \"settings\": {\"servers\": [
      {\"address\": \"127.0.0.1\", \"port\": $2, \"password\": \"$PASSWORD\"}]},
      \"streamSettings\": {\"security\": \"tls\",
       \"tlsSettings\": {\"serverName\": \"bench.test\", \"allowInsecure\": true}}}" ;;
  esac
}
{
  echo '{"log": {"loglevel": "none"}, "inbounds": ['
  sep=""
  for p in $PROTOCOLS; do
    for who in ours theirs; do
      port=${OURS_SOCKS[$p]}
      [ "$who" = theirs ] && port=${THEIRS_SOCKS[$p]}
      echo "$sep{\"listen\": \"127.0.0.1\", \"port\": $port, \"protocol\": \"socks\","
      echo " \"tag\": \"in-$p-$who\", \"settings\": {\"auth\": \"noauth\", \"udp\": false}}"
      sep=","
    done
  done
  echo '], "outbounds": ['
  sep=""
  for p in $PROTOCOLS; do
    echo "$sep$(outbound "$p" "${OUR_PORT[$p]}" "out-$p-ours"),"
    echo "$(outbound "$p" "${THEIR_PORT[$p]}" "out-$p-theirs")"
    sep=","
  done
  echo '], "routing": {"rules": ['
  sep=""
  for p in $PROTOCOLS; do
    for who in ours theirs; do
      echo "$sep{\"type\": \"field\", \"inboundTag\": [\"in-$p-$who\"],"
      echo " \"outboundTag\": \"out-$p-$who\"}"
      sep=","
    done
  done
  echo ']}}'
} >"$WORK/client.json"
v2ray -config "$WORK/client.json" >"$WORK/client.out" 2>&1 &
CLIENT_PID=$!
PIDS+=($!)
for p in $PROTOCOLS; do
  wait_accepting "${OURS_SOCKS[$p]}"
  wait_accepting "${THEIRS_SOCKS[$p]}"
done

# server_pid PROTOCOL WHO: the process serving it.
server_pid() {
  if [ "$2" = ours ]; then echo "$CORE_PID"; else echo "${THEIR_PID[$1]}"; fi
}
socks_port() {
  if [ "$2" = ours ]; then echo "${OURS_SOCKS[$1]}"; else echo "${THEIRS_SOCKS[$1]}"; fi
}

# ---------------------------------------------------------------- throughput
# run WHO: one round of the loop's protocol, stream count and direction through WHO's server;
# prints "bps bytes server_cpu_ticks".
run() {
  local pid before after out
  pid=$(server_pid "$proto" "$1")
  before=$(cpu_ticks "$pid")
  out=$(timeout $((DURATION + 20)) "$SOCKS_BENCH" stream "127.0.0.1:$(socks_port "$proto" "$1")" \
    "$streams" "$DURATION" "$dir" 2>/dev/null)
  after=$(cpu_ticks "$pid")
  python3 -c '
import sys
f = dict(kv.split("=") for kv in sys.argv[1].split())
print(f.get("bps", 0), f.get("bytes", 1), sys.argv[2])' "$out" $((after - before))
}
if [[ "$PARTS" == *" throughput "* ]]; then
  usable=""
  for proto in $PROTOCOLS; do
    ok=1
    for who in ours theirs; do
      probe=$(timeout 15 "$SOCKS_BENCH" stream "127.0.0.1:$(socks_port "$proto" "$who")" 1 1 up \
        2>/dev/null)
      if [[ "$probe" != *"bps="* ]] || [[ "$probe" == *"bps=0"* ]]; then
        echo "servers.sh: no stream passes $who $proto server, $proto skipped"
        ok=0
      fi
    done
    [ "$ok" = 1 ] && usable="$usable $proto"
  done
  echo "v2ray's client through each server, median of $ROUNDS rounds of ${DURATION}s taking" \
    "turns; CPU seconds per GB of the server process"
  printf '%-7s %-3s %-5s %10s %11s %6s %10s %11s %6s %10s %10s\n' proto n dir "ours Gb/s" \
    "their Gb/s" ratio "ours s/GB" "their s/GB" ratio "tp range" "cpu range"
  for proto in $usable; do
    for streams in 1 8; do
      # v2ray's Trojan client sends its request with the first bytes of the stream, and a
      # download stream's client never writes: through either server it never opens.
      dirs="up down"
      [ "$proto" = trojan ] && dirs="up"
      for dir in $dirs; do
        take_turns "$ROUNDS" "$WORK/rounds" run ours theirs
        python3 - "$WORK/rounds" "$proto" "$streams" "$dir" "$(getconf CLK_TCK)" <<'PY'
import statistics, sys
rows = {"ours": [], "theirs": []}
for line in open(sys.argv[1]):
    who, bps, nbytes, ticks = line.split()
    rows[who].append((float(bps), float(nbytes), float(ticks)))
tck = float(sys.argv[5])
med = lambda who, f: statistics.median(f(r) for r in rows[who])
gbps = lambda r: r[0] / 1e9
spg = lambda r: (r[2] / tck) / (r[1] / 1e9) if r[1] > 0 else 0
o, t = med("ours", gbps), med("theirs", gbps)
oc, tc = med("ours", spg), med("theirs", spg)
pairs = [(a, b) for a, b in zip(rows["ours"], rows["theirs"]) if gbps(b) > 0 and spg(b) > 0]
spread = lambda f: "%.2f-%.2f" % (min(f(a) / f(b) for a, b in pairs),
                                   max(f(a) / f(b) for a, b in pairs)) if pairs else "-"
print("%-7s %-3s %-5s %10.2f %11.2f %6.2f %10.3f %11.3f %6.2f %10s %10s" % (
      sys.argv[2], sys.argv[3], sys.argv[4], o, t, o / t if t else float("nan"), oc, tc,
      oc / tc if tc else float("nan"), spread(gbps), spread(spg)))
PY
      done
    done
  done
fi

# ---------------------------------------------------------------- memory
[[ "$PARTS" == *" memory "* ]] || exit 0
echo
echo "server memory per idle stream ($IDLE held through v2ray to a sink; VmRSS growth / held)," \
  "and the share of that growth still held once they closed"
printf '%-7s %10s %11s %6s %11s %12s\n' proto "ours B" "theirs B" ratio "ours left" "theirs left"
# mem WHO: "bytes-per-held-stream share-left-after" of WHO's server for the loop's protocol.
mem() {
  local pid port base rss after
  pid=$(server_pid "$proto" "$1")
  port=$(socks_port "$proto" "$1")
  held "$port" 64 "warm-$proto-$1" "$CLIENT_PID"
  unheld
  base=$(rss_settled "$pid")
  held "$port" "$IDLE" "idle-$proto-$1" "$CLIENT_PID"
  rss=$(rss_kib "$pid")
  unheld
  after=$(rss_settled "$pid")
  python3 -c '
import sys
base, rss, after, held = (float(v) for v in sys.argv[1:])
grown = rss - base
print("%d %.2f" % (grown * 1024 / held if held else 0, (after - base) / grown if grown > 0 else 0))
' "$base" "$rss" "$after" "${HELD:-0}"
}
for proto in $PROTOCOLS; do
  read -r o_each o_left <<<"$(mem ours)"
  read -r t_each t_left <<<"$(mem theirs)"
  printf '%-7s %10s %11s %6s %11s %12s\n' "$proto" "$o_each" "$t_each" \
    "$(ratio "$o_each" "$t_each")" "$o_left" "$t_left"
done
