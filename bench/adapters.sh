#!/usr/bin/env bash
# The outbound adapters against peers of the same protocols, same machine, same run, printed as
# ratios (ours / theirs):
#  - set-up: median dial-to-first-origin-byte over N sequential connections (`adapter_dial`:
#    dial, one byte out, its echo back) of
#      DIRECT against the engine's dialer alone (goal: at most +5 us),
#      the Shadowsocks adapter to ss-server against a SOCKS5 CONNECT written by hand to ss-local
#      in front of the same ss-server (goal: at most 0.8),
#      the SOCKS5 adapter against a hand-written SOCKS5 handshake to microsocks, and the HTTP
#      adapter against a hand-written CONNECT to tinyproxy (goal: at most 1.1);
#  - throughput: iperf3 with 1 and 8 streams through `tunnel_forward --proxy` (the engine's port
#    forward, the tunnel and our Shadowsocks adapter) against ss-tunnel, both to one ss-server,
#    aes-128-gcm and chacha20-ietf-poly1305: throughput ratio (goal >= 1.0) and client CPU time
#    per GiB ratio (goal <= 0.8). ss-server handles a connection on one core, so the server is
#    started ADAPTER_BENCH_SS_SERVERS times (default 8) on one port (--reuse-port), and each row
#    shows how many cores the servers kept busy on each side: a side whose server count is near
#    1.0 per stream was carried at the server's pace, not its own;
#    the same through the Trojan adapter against trojan's forward mode, both to one trojan
#    server (TLS with a self-signed certificate that neither client verifies);
#  - memory: VmRSS per idle connection held through each of the two forwarders (goal <= 1.0).
# The dial figures take turns over ADAPTER_BENCH_ROUNDS rounds (default 7), with the client,
# the origin and the proxy each pinned to a core of its own; beside the latency each side's
# client CPU time per dial is printed (for DIRECT the adapter's own cost over the dialer), and
# the range of the per-round ratios. The throughput figures are medians of
# ADAPTER_BENCH_TP_ROUNDS rounds (default 5) taking turns, with the range of the CPU ratios.
# Prints figures; never fails on them. Needs microsocks, tinyproxy, ss-server, ss-local,
# ss-tunnel, iperf3 and python3; a part whose peer is missing is skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
DIAL="$BUILD_DIR/bench/adapter_dial"
TUNNEL="$BUILD_DIR/bench/tunnel_forward"
N=${ADAPTER_BENCH_DIALS:-2000}
DURATION=${ADAPTER_BENCH_SECONDS:-5}
IDLE=${ADAPTER_BENCH_IDLE:-1000}
PARTS=" ${ADAPTER_BENCH_PARTS:-dial throughput trojan idle} "
PASSWORD="benchmark password"

for tool in "$DIAL" "$TUNNEL"; do
  [ -x "$tool" ] || { echo "adapters.sh: $tool not built, skipped"; exit 0; }
done
command -v python3 >/dev/null || { echo "adapters.sh: python3 missing, skipped"; exit 0; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

have() { command -v "$1" >/dev/null; }

# Narrow pinning keeps the dial figures quiet: the dialling client, the origin and the proxy
# under test each get a core of their own out of the ones this script may use (when it has at
# least three), so neither waits for the other's core nor migrates between runs.
mapfile -t CPUS < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "${#CPUS[@]}" -ge 3 ]; then
  PIN_CLIENT=(taskset -c "${CPUS[0]}")
  PIN_ORIGIN=(taskset -c "${CPUS[1]}")
  PIN_PEER=(taskset -c "${CPUS[2]}")
else
  PIN_CLIENT=() PIN_ORIGIN=() PIN_PEER=()
fi
DIAL_ROUNDS=${ADAPTER_BENCH_ROUNDS:-7}

ORIGIN_OUT="$WORK/origin.out"
"${PIN_ORIGIN[@]}" "$DIAL" origin >"$ORIGIN_OUT" &
PIDS+=($!)
ORIGIN=$(first_line "$ORIGIN_OUT")

# compare NAME OURS_CMD THEIRS_CMD: both print "median p90 cpu" in us; taking turns over
# DIAL_ROUNDS rounds. Prints the medians of the rounds, the median of the per-round ratios of
# the dial medians, their difference, and the client's CPU time per dial of each side.
compare() {
  local name=$1 ours=$2 theirs=$3 round o t
  : >"$WORK/dial"
  for ((round = 1; round <= DIAL_ROUNDS; round++)); do
    if [ $((round % 2)) -eq 1 ]; then o=$(eval "${PIN_CLIENT[*]} $ours"); t=$(eval "${PIN_CLIENT[*]} $theirs")
    else t=$(eval "${PIN_CLIENT[*]} $theirs"); o=$(eval "${PIN_CLIENT[*]} $ours"); fi
    echo "$o $t" >>"$WORK/dial"
  done
  python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if len(l.split()) == 6]
rows = [r for r in rows if r[0] > 0 and r[3] > 0]
if not rows:
    print("%-34s failed" % sys.argv[2]); sys.exit()
med = lambda i: statistics.median(r[i] for r in rows)
ratios = sorted(r[0] / r[3] for r in rows)
print("%-34s %10.1f %10.1f %8.2f %+9.1f %9.1f %9.1f %11s" % (sys.argv[2], med(0), med(3),
      statistics.median(ratios), med(0) - med(3), med(2), med(5),
      "%.2f-%.2f" % (ratios[0], ratios[-1])))' "$WORK/dial" "$name"
}

[[ "$PARTS" == *" dial "* ]] && {
echo "dial to first origin byte, median us of $N sequential connections, median of" \
  "$DIAL_ROUNDS rounds taking turns; client CPU us per dial"
printf '%-34s %10s %10s %8s %9s %9s %9s %11s\n' case ours theirs ratio "diff us" "ours cpu" \
  "their cpu" "ratio range"
compare "DIRECT vs engine dialer" "$DIAL proxy $N $ORIGIN '{\"type\":\"direct\",\"name\":\"d\"}'" \
  "$DIAL dialer $N $ORIGIN"

if have microsocks; then
  MS=$(free_port)
  "${PIN_PEER[@]}" microsocks -i 127.0.0.1 -p "$MS" -u bench -P secret >/dev/null 2>&1 &
  PIDS+=($!)
  wait_accepting "$MS"
  compare "SOCKS5 adapter vs microsocks" \
    "$DIAL proxy $N $ORIGIN '{\"type\":\"socks5\",\"name\":\"s\",\"server\":\"127.0.0.1\",\"port\":$MS,\"username\":\"bench\",\"password\":\"secret\"}'" \
    "$DIAL raw-socks5 $N $ORIGIN $MS bench secret"
fi

if have tinyproxy; then
  TP=$(free_port)
  cat >"$WORK/tinyproxy.conf" <<EOF
Port $TP
Listen 127.0.0.1
Timeout 60
MaxClients 1000
Allow 127.0.0.1
LogLevel Critical
EOF
  "${PIN_PEER[@]}" tinyproxy -d -c "$WORK/tinyproxy.conf" >/dev/null 2>&1 &
  PIDS+=($!)
  wait_accepting "$TP"
  compare "HTTP adapter vs tinyproxy" \
    "$DIAL proxy $N $ORIGIN '{\"type\":\"http\",\"name\":\"h\",\"server\":\"127.0.0.1\",\"port\":$TP}'" \
    "$DIAL raw-http $N $ORIGIN $TP"
fi

if have ss-server && have ss-local; then
  SS=$(free_port)
  SL=$(free_port)
  "${PIN_ORIGIN[@]}" ss-server -s 127.0.0.1 -p "$SS" -k "$PASSWORD" -m aes-128-gcm \
    >/dev/null 2>&1 &
  PIDS+=($!)
  "${PIN_PEER[@]}" ss-local -s 127.0.0.1 -p "$SS" -b 127.0.0.1 -l "$SL" -k "$PASSWORD" -m aes-128-gcm \
    >/dev/null 2>&1 &
  PIDS+=($!)
  wait_accepting "$SS"
  wait_accepting "$SL"
  compare "Shadowsocks adapter vs ss-local" \
    "$DIAL proxy $N $ORIGIN '{\"type\":\"ss\",\"name\":\"ss\",\"server\":\"127.0.0.1\",\"port\":$SS,\"cipher\":\"aes-128-gcm\",\"password\":\"$PASSWORD\"}'" \
    "$DIAL raw-socks5 $N $ORIGIN $SL"
fi
}

if ! have ss-server || ! have ss-tunnel || ! have iperf3; then
  echo "adapters.sh: ss-server, ss-tunnel or iperf3 missing: throughput and memory skipped"
  exit 0
fi

IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
PIDS+=($!)
SINK_OUT="$WORK/sink.out"
python3 tests/interop/peers.py sink >"$SINK_OUT" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$SINK_OUT")

SS_SERVERS=${ADAPTER_BENCH_SS_SERVERS:-8}
SERVER_PIDS=""
# start_pair METHOD TARGET: SS_SERVERS ss-servers on one port, our forwarder and ss-tunnel in
# front of them towards 127.0.0.1:TARGET. Sets OURS_PID OURS_PORT THEIRS_PID THEIRS_PORT
# STARTED SERVER_PIDS.
start_pair() {
  local method=$1 target=$2 server out i
  server=$(free_port)
  STARTED=() SERVER_PIDS=""
  for ((i = 0; i < SS_SERVERS; i++)); do
    ss-server -s 127.0.0.1 -p "$server" -k "$PASSWORD" -m "$method" --reuse-port \
      >/dev/null 2>&1 &
    STARTED+=($!)
    SERVER_PIDS+="${SERVER_PIDS:+,}$!"
  done
  THEIRS_PORT=$(free_port)
  ss-tunnel -s 127.0.0.1 -p "$server" -b 127.0.0.1 -l "$THEIRS_PORT" -k "$PASSWORD" \
    -m "$method" -L "127.0.0.1:$target" >/dev/null 2>&1 &
  THEIRS_PID=$!
  STARTED+=($!)
  out="$WORK/ours.$method.$target"
  "$TUNNEL" --proxy "{\"type\":\"ss\",\"name\":\"ss\",\"server\":\"127.0.0.1\",\"port\":$server,\"cipher\":\"$method\",\"password\":\"$PASSWORD\"}" \
    127.0.0.1:0 "127.0.0.1:$target" >"$out" 2>/dev/null &
  OURS_PID=$!
  STARTED+=($!)
  PIDS+=("${STARTED[@]}")
  OURS_PORT=$(first_line "$out" | sed 's/.*://')
  wait_accepting "$server"
  wait_accepting "$THEIRS_PORT"
}
stop_pair() {
  local pid
  for pid in "${STARTED[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null; done
  SERVER_PIDS=""
}

# side_run PORT PID STREAMS: one iperf_run, followed by the cores the servers kept busy.
side_run() {
  local before after
  before=$([ -n "$SERVER_PIDS" ] && cpu_ticks "$SERVER_PIDS" || echo 0)
  echo -n "$(iperf_run "$1" "$2" 0 -t "$DURATION" -P "$3") "
  after=$([ -n "$SERVER_PIDS" ] && cpu_ticks "$SERVER_PIDS" || echo 0)
  python3 -c 'import os, sys; print("%.2f" % (int(sys.argv[1]) / os.sysconf("SC_CLK_TCK") / float(sys.argv[2])))' \
    $((after - before)) "$DURATION"
}

# row NAME STREAMS OURS_PORT OURS_PID THEIRS_PORT THEIRS_PID: TP_ROUNDS iperf3 uploads through
# each, taking turns (who goes first alternates, so a drift in machine load favours neither).
# Prints the medians of throughput and of client CPU time per GiB on each side, the ratios of
# those medians, and the ranges of the per-round throughput and CPU ratios.
row() {
  local round
  : >"$WORK/rounds"
  for ((round = 1; round <= TP_ROUNDS; round++)); do
    if [ $((round % 2)) -eq 1 ]; then
      echo "$(side_run "$3" "$4" "$2") $(side_run "$5" "$6" "$2")" >>"$WORK/rounds"
    else
      local t
      t=$(side_run "$5" "$6" "$2")
      echo "$(side_run "$3" "$4" "$2") $t" >>"$WORK/rounds"
    fi
  done
  python3 -c '
import statistics, sys
cpu = lambda ticks, n: ticks / (n / 2**30)
rows = [list(map(float, l.split())) for l in open(sys.argv[3]) if len(l.split()) == 8]
rows = [r[0:3] + r[4:7] + [r[3], r[7]] for r in rows]
rows = [r for r in rows if r[0] > 0 and r[3] > 0 and r[2] > 0 and r[5] > 0]
if not rows:
    print("%-24s %7s failed" % (sys.argv[1], sys.argv[2])); sys.exit()
med = statistics.median
ob, tb = med(r[0] for r in rows), med(r[3] for r in rows)
oc, tc = med(cpu(r[2], r[1]) for r in rows), med(cpu(r[5], r[4]) for r in rows)
ratios = sorted(cpu(r[2], r[1]) / cpu(r[5], r[4]) for r in rows)
rates = sorted(r[0] / r[3] for r in rows)
print("%-24s %7s %12.2f %12.2f %8.2f %11s %10.2f %11s %11s" % (sys.argv[1], sys.argv[2],
      ob / 1e9, tb / 1e9, ob / tb, "%.2f-%.2f" % (rates[0], rates[-1]), oc / tc,
      "%.2f-%.2f" % (ratios[0], ratios[-1]),
      "%.2f/%.2f" % (med(r[6] for r in rows), med(r[7] for r in rows))))' "$1" "$2" \
    "$WORK/rounds"
}
TP_ROUNDS=${ADAPTER_BENCH_TP_ROUNDS:-5}

[[ "$PARTS" == *" throughput "* ]] && {
echo "iperf3 ${DURATION}s through the tunnel and the Shadowsocks adapter vs ss-tunnel (upload)," \
  "medians of $TP_ROUNDS rounds taking turns"
printf '%-24s %7s %12s %12s %8s %11s %10s %11s %11s\n' method streams "ours Gb/s" "theirs Gb/s" \
  ratio "ratio range" "cpu/GiB" "cpu range" "srv cores"
for method in aes-128-gcm chacha20-ietf-poly1305; do
  start_pair "$method" "$IPERF_PORT"
  for streams in 1 8; do
    row "$method" "$streams" "$OURS_PORT" "$OURS_PID" "$THEIRS_PORT" "$THEIRS_PID"
  done
  stop_pair
done
}

[[ "$PARTS" == *" trojan "* ]] && have trojan && have openssl && {
echo "iperf3 ${DURATION}s through the tunnel and the Trojan adapter vs trojan's forward mode," \
  "medians of $TP_ROUNDS rounds taking turns"
printf '%-24s %7s %12s %12s %8s %11s %10s %11s %11s\n' server streams "ours Gb/s" "theirs Gb/s" \
  ratio "ratio range" "cpu/GiB" "cpu range" "srv cores"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=trojan.test -addext subjectAltName=DNS:trojan.test \
  -keyout "$WORK/trojan.key" -out "$WORK/trojan.crt" >/dev/null 2>&1
TJ=$(free_port)
TF=$(free_port)
cat >"$WORK/trojan-server.json" <<JSON
{"run_type":"server","local_addr":"127.0.0.1","local_port":$TJ,"remote_addr":"127.0.0.1",
 "remote_port":$SINK_PORT,"password":["$PASSWORD"],"log_level":3,
 "ssl":{"cert":"$WORK/trojan.crt","key":"$WORK/trojan.key","alpn":["http/1.1"]}}
JSON
cat >"$WORK/trojan-forward.json" <<JSON
{"run_type":"forward","local_addr":"127.0.0.1","local_port":$TF,"remote_addr":"127.0.0.1",
 "remote_port":$TJ,"target_addr":"127.0.0.1","target_port":$IPERF_PORT,
 "password":["$PASSWORD"],"log_level":3,"ssl":{"verify":false,"sni":"trojan.test"}}
JSON
trojan -c "$WORK/trojan-server.json" >/dev/null 2>&1 &
PIDS+=($!)
SERVER_PIDS=$!
trojan -c "$WORK/trojan-forward.json" >/dev/null 2>&1 &
TROJAN_FORWARD=$!
PIDS+=($!)
wait_accepting "$TJ"
wait_accepting "$TF"
"$TUNNEL" --proxy "{\"type\":\"trojan\",\"name\":\"tj\",\"server\":\"127.0.0.1\",\"port\":$TJ,\"password\":\"$PASSWORD\",\"sni\":\"trojan.test\",\"skip-cert-verify\":true}" \
  127.0.0.1:0 "127.0.0.1:$IPERF_PORT" >"$WORK/ours.trojan" 2>/dev/null &
TROJAN_OURS=$!
PIDS+=($!)
TO=$(first_line "$WORK/ours.trojan" | sed 's/.*://')
for streams in 1 8; do
  row "trojan 1.16" "$streams" "$TO" "$TROJAN_OURS" "$TF" "$TROJAN_FORWARD"
done
}

[[ "$PARTS" == *" idle "* ]] && {
echo "memory per idle connection (VmRSS), $IDLE connections through each forwarder to a sink"
start_pair aes-128-gcm "$SINK_PORT"
line="aes-128-gcm:"
for who in ours tunnel; do
  if [ "$who" = ours ]; then pid=$OURS_PID port=$OURS_PORT; else pid=$THEIRS_PID port=$THEIRS_PORT; fi
  idle_per_conn "$pid" "$port" "$who" "$IDLE"
  eval "${who}_per=$IDLE_PER"
  line="$line $who $HELD conns ${IDLE_BASE}->${IDLE_RSS} KiB = $IDLE_PER B/conn;"
done
echo "$line ratio $(python3 -c "import sys; o, t = map(float, sys.argv[1:]); print('%.2f' % (o / t) if t > 0 else 'nan')" "$ours_per" "$tunnel_per")"
stop_pair
}

# A part left out is not a failure: benchmarks print, they never fail.
exit 0
