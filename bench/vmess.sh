#!/usr/bin/env bash
# The VMess adapter against v2ray's own VMess client, same machine, same run, one v2ray VMess
# server (freedom outbound) for both clients:
#  - ours: tessikCore (scripts/ driver), its mixed port routed to a VMess node (aes-128-gcm,
#    alterId 0); theirs: v2ray with a SOCKS inbound routed to a VMess outbound;
#  - throughput: socks_bench stream (it serves its own target), 1 and 8 streams, both
#    directions, rounds taking turns: ratio ours/theirs (goal: at least 1.0) and the client
#    process's CPU seconds per GB, ratio (goal: at most 0.7);
#  - the same for VLESS over h2+TLS (goal: throughput at least 1.0): a node of ours reached
#    through a SOCKS listener of the core's own, v2ray's through another SOCKS inbound, both to
#    one VLESS h2 inbound of the server;
#  - gun: one upload stream from our gRPC client to our gRPC server over TLS (gun_stream),
#    against the same over plain TLS, what VLESS over TLS rides on (goal: at least 0.75);
#  - memory: VmRSS growth per idle connection (IDLE held open by socks_bench hold to a sink,
#    rounds taking turns, each in a freshly started client process, medians)
#    over tcp+tls to the server's TLS inbound, ours against theirs (goal: at most 0.5).
# Ratios come with the range of the per-round ratios; each throughput row also gives the share
# of its runnable time each client spent waiting for a core (see `run`). VMESS_BENCH_PARTS
# picks parts (default "throughput gun memory").
# Prints figures; never fails on them. Needs v2ray, openssl, python3 and socks_bench (gun_stream
# for the gun part).
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
SOCKS_BENCH="$BUILD_DIR/bench/socks_bench"
GUN_STREAM="$BUILD_DIR/bench/gun_stream"
DURATION=${VMESS_BENCH_SECONDS:-4}
ROUNDS=${VMESS_BENCH_ROUNDS:-3}
IDLE=${VMESS_BENCH_IDLE:-1000}
PARTS=" ${VMESS_BENCH_PARTS:-throughput gun memory} "
UUID=b831381d-6324-4d53-ad4f-8cda48b30811

for bin in v2ray openssl python3; do
  command -v "$bin" >/dev/null || { echo "vmess.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$SOCKS_BENCH"; do
  [ -x "$tool" ] || { echo "vmess.sh: $tool not built, skipped"; exit 0; }
done
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash


# ---------------------------------------------------------------- server and sink
SINK_OUT="$WORK/sink.out"
python3 tests/interop/peers.py sink >"$SINK_OUT" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$SINK_OUT")

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$WORK/key.pem" -out "$WORK/cert.pem" \
  >/dev/null 2>&1
SERVER=$(free_port)
SERVER_TLS=$(free_port)
SERVER_H2=$(free_port)
cat >"$WORK/server.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": $SERVER, "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}},
  {"listen": "127.0.0.1", "port": $SERVER_TLS, "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]},
   "streamSettings": {"security": "tls", "tlsSettings": {"certificates": [
     {"certificateFile": "$WORK/cert.pem", "keyFile": "$WORK/key.pem"}]}}},
  {"listen": "127.0.0.1", "port": $SERVER_H2, "protocol": "vless",
   "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
   "streamSettings": {"network": "http", "security": "tls",
     "httpSettings": {"path": "/vl", "host": ["bench.test"]},
     "tlsSettings": {"certificates": [
       {"certificateFile": "$WORK/cert.pem", "keyFile": "$WORK/key.pem"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
v2ray -config "$WORK/server.json" >"$WORK/server.out" 2>&1 &
PIDS+=($!)
wait_accepting "$SERVER_TLS"
wait_accepting "$SERVER_H2"

# ---------------------------------------------------------------- clients
CORE_VL=$(free_port)
cat >"$WORK/profile.yaml" <<YAML
allow-lan: false
mode: rule
log-level: warning
ipv6: true
listeners:
  - {name: vl-in, type: socks, port: $CORE_VL, listen: 127.0.0.1, udp: false}
proxies:
  - {name: vm, type: vmess, server: 127.0.0.1, port: $SERVER, uuid: $UUID, alterId: 0,
     cipher: aes-128-gcm}
  - {name: vm-tls, type: vmess, server: 127.0.0.1, port: $SERVER_TLS, uuid: $UUID, alterId: 0,
     cipher: aes-128-gcm, tls: true, servername: bench.test, skip-cert-verify: true}
  - {name: vl-h2, type: vless, server: 127.0.0.1, port: $SERVER_H2, uuid: $UUID, network: h2,
     tls: true, servername: bench.test, skip-cert-verify: true,
     h2-opts: {host: [bench.test], path: /vl}}
rules:
  - IN-PORT,$CORE_VL,vl-h2
  - DST-PORT,$SINK_PORT,vm-tls
  - MATCH,vm
YAML
if ! start_core "$CORE" "$WORK/profile.yaml"; then
  echo "vmess.sh: skipped"
  exit 0
fi

V2_SOCKS=$(free_port)
V2_SOCKS_TLS=$(free_port)
V2_VL=$(free_port)
cat >"$WORK/client.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": $V2_SOCKS, "protocol": "socks", "tag": "plain",
   "settings": {"auth": "noauth", "udp": false}},
  {"listen": "127.0.0.1", "port": $V2_SOCKS_TLS, "protocol": "socks", "tag": "tls",
   "settings": {"auth": "noauth", "udp": false}},
  {"listen": "127.0.0.1", "port": $V2_VL, "protocol": "socks", "tag": "vl-in",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [
  {"protocol": "vmess", "tag": "vm", "settings": {"vnext": [{"address": "127.0.0.1",
   "port": $SERVER, "users": [{"id": "$UUID", "alterId": 0, "security": "aes-128-gcm"}]}]}},
  {"protocol": "vmess", "tag": "vm-tls", "settings": {"vnext": [{"address": "127.0.0.1",
   "port": $SERVER_TLS, "users": [{"id": "$UUID", "alterId": 0, "security": "aes-128-gcm"}]}]},
   "streamSettings": {"security": "tls",
     "tlsSettings": {"serverName": "bench.test", "allowInsecure": true}}},
  {"protocol": "vless", "tag": "vl-h2", "settings": {"vnext": [{"address": "127.0.0.1",
   "port": $SERVER_H2, "users": [{"id": "$UUID", "encryption": "none"}]}]},
   "streamSettings": {"network": "http", "httpSettings": {"path": "/vl", "host": ["bench.test"]},
     "security": "tls", "tlsSettings": {"serverName": "bench.test", "allowInsecure": true}}}],
 "routing": {"rules": [
  {"type": "field", "inboundTag": ["vl-in"], "outboundTag": "vl-h2"},
  {"type": "field", "inboundTag": ["plain"], "outboundTag": "vm"},
  {"type": "field", "inboundTag": ["tls"], "outboundTag": "vm-tls"}]}}
JSON
# start_v2_client: v2ray's client with that configuration; sets V2_PID.
start_v2_client() {
  v2ray -config "$WORK/client.json" >"$WORK/client.out" 2>&1 &
  V2_PID=$!
  PIDS+=("$V2_PID")
  wait_accepting "$V2_SOCKS_TLS"
  wait_accepting "$V2_VL"
}
start_v2_client
# The driver's own PID: stopping it stops the core.
CORE_DRIVER=${PIDS[-1]}
wait_accepting "$CORE_VL"

# ---------------------------------------------------------------- throughput
# sched_ms PID: milliseconds its threads have run and have waited, runnable, for a core.
sched_ms() {
  local t a b rest run=0 wait=0
  for t in /proc/"$1"/task/*/schedstat; do
    read -r a b rest <"$t" 2>/dev/null || continue
    run=$((run + a / 1000000))
    wait=$((wait + b / 1000000))
  done
  echo "$run $wait"
}
# run PORT PID STREAMS DIR: one round through the SOCKS port; prints "bps bytes cpu_ticks
# run_ms wait_ms", the last two the client's threads' time on a core and time runnable but
# waiting for one (a client of one busy thread loses most of its turn on an oversubscribed
# machine, where one spread over several threads keeps a larger share).
run() {
  local before after out s0 s1
  before=$(cpu_ticks "$2")
  s0=$(sched_ms "$2")
  out=$(timeout $((DURATION + 20)) "$SOCKS_BENCH" stream "127.0.0.1:$1" "$3" "$DURATION" "$4" \
    2>/dev/null)
  after=$(cpu_ticks "$2")
  s1=$(sched_ms "$2")
  python3 -c '
import sys
f = dict(kv.split("=") for kv in sys.argv[1].split())
s0, s1 = sys.argv[3].split(), sys.argv[4].split()
print(f.get("bps", 0), f.get("bytes", 1), sys.argv[2], int(s1[0]) - int(s0[0]),
      int(s1[1]) - int(s0[1]))' "$out" $((after - before)) "$s0" "$s1"
}
# A short probe first: a core that does not carry the stream through its VMess node yet would
# leave every round waiting.
probe=$(timeout 15 "$SOCKS_BENCH" stream "127.0.0.1:$CORE_MIXED" 1 1 up 2>/dev/null)
if [[ "$probe" != *"bps="* ]] || [[ "$probe" == *"bps=0"* ]]; then
  echo "vmess.sh: no stream passes the core's VMess node, skipped:"
  grep -iE "warn|error" "$WORK/core.out" | head -5 | sed 's/^/  /'
  exit 0
fi
PATHS="vmess vless-h2"
probe=$(timeout 15 "$SOCKS_BENCH" stream "127.0.0.1:$CORE_VL" 1 1 up 2>/dev/null)
if [[ "$probe" != *"bps="* ]] || [[ "$probe" == *"bps=0"* ]]; then
  echo "vmess.sh: no stream passes the core's VLESS h2 node, that path skipped"
  PATHS="vmess"
fi
# VMESS_BENCH_PATHS narrows the throughput part to some of the paths (vmess, vless-h2).
if [ -n "${VMESS_BENCH_PATHS:-}" ]; then
  PATHS=$(for p in $PATHS; do [[ " $VMESS_BENCH_PATHS " == *" $p "* ]] && echo "$p"; done)
fi
[[ "$PARTS" == *" throughput "* ]] || PATHS=""

# turn WHO: one round of WHO with the loop's path, stream count and direction.
turn() {
  if [ "$1" = ours ]; then
    run "$ours_port" "$CORE_PID" "$streams" "$dir"
  else
    run "$v2_port" "$V2_PID" "$streams" "$dir"
  fi
}

echo "VMess aes-128-gcm (tcp) and VLESS (h2+tls) through a SOCKS port to one v2ray server," \
  "median of $ROUNDS rounds of ${DURATION}s taking turns; CPU seconds per GB of the client process"
printf '%-8s %-3s %-5s %9s %9s %6s %10s %10s %6s %10s %10s %6s %6s\n' path n dir "ours Gb/s" \
  "v2 Gb/s" ratio "ours s/GB" "v2 s/GB" ratio "tp range" "cpu range" "o wait" "v wait"
for path in $PATHS; do
  ours_port=$CORE_MIXED v2_port=$V2_SOCKS
  [ "$path" = vless-h2 ] && ours_port=$CORE_VL v2_port=$V2_VL
  for streams in 1 8; do
    # A VLESS request leaves with the client's first bytes, and a download stream's client
    # never writes: through the core such a stream never opens (not measured).
    dirs="up down"
    [ "$path" = vless-h2 ] && dirs="up"
    for dir in $dirs; do
      take_turns "$ROUNDS" "$WORK/rounds" turn ours v2
      python3 - "$WORK/rounds" "$path" "$streams" "$dir" "$(getconf CLK_TCK)" <<'PY'
import statistics, sys
rows = {"ours": [], "v2": []}
for line in open(sys.argv[1]):
    who, bps, nbytes, ticks, ran, waited = line.split()
    rows[who].append((float(bps), float(nbytes), float(ticks), float(ran), float(waited)))
tck = float(sys.argv[5])
def med(who, f):
    return statistics.median(f(r) for r in rows[who])
gbps = lambda r: r[0] / 1e9
spg = lambda r: (r[2] / tck) / (r[1] / 1e9) if r[1] > 0 else 0
o, v = med("ours", gbps), med("v2", gbps)
oc, vc = med("ours", spg), med("v2", spg)
# The per-round ratios (each round's two turns ran back to back): their range is the spread.
pairs = [(a, b) for a, b in zip(rows["ours"], rows["v2"]) if gbps(b) > 0 and spg(b) > 0]
spread = lambda f: "%.2f-%.2f" % (min(f(a) / f(b) for a, b in pairs),
                                   max(f(a) / f(b) for a, b in pairs)) if pairs else "-"
# The share of its runnable time a client spent waiting for a core: high on a machine busier
# than the cores given, where a ratio of the two clients says more about the scheduler.
waits = lambda r: r[4] / (r[3] + r[4]) if r[3] + r[4] > 0 else 0
print("%-8s %-3s %-5s %9.2f %9.2f %6.2f %10.3f %10.3f %6.2f %10s %10s %5.0f%% %5.0f%%" % (
      sys.argv[2], sys.argv[3], sys.argv[4], o, v, o / v if v else float("nan"), oc, vc,
      oc / vc if vc else float("nan"), spread(gbps), spread(spg), 100 * med("ours", waits),
      100 * med("v2", waits)))
PY
    done
  done
done

# ---------------------------------------------------------------- gun
if [ -x "$GUN_STREAM" ] && [[ "$PARTS" == *" gun "* ]]; then
  echo
  echo "one TLS upload stream, our client to our server: gRPC tunnel against plain TLS," \
    "median of $ROUNDS rounds of ${DURATION}s taking turns; CPU seconds per GB of both ends"
  # gun_turn MODE: one round; prints its bits per second, bytes and CPU seconds.
  gun_turn() {
    timeout $((DURATION + 20)) "$GUN_STREAM" "$WORK/cert.pem" "$WORK/key.pem" "$1" "$DURATION" \
      2>/dev/null | sed -n 's/^bps=\([0-9]*\) bytes=\([0-9]*\) .*cpu=\([0-9.]*\).*/\1 \2 \3/p'
  }
  take_turns "$ROUNDS" "$WORK/gun" gun_turn gun tls
  python3 - "$WORK/gun" <<'PY'
import statistics, sys
rows = {"gun": [], "tls": []}
for line in open(sys.argv[1]):
    who, *fields = line.split()
    if len(fields) == 3:
        rows[who].append(tuple(float(f) for f in fields))
def med(who, f):
    return statistics.median(f(r) for r in rows[who]) if rows[who] else 0
rate = lambda r: r[0] / 1e9
spg = lambda r: r[2] / (r[1] / 1e9) if r[1] > 0 else 0
g, t = med("gun", rate), med("tls", rate)
gc, tc = med("gun", spg), med("tls", spg)
pairs = [(a, b) for a, b in zip(rows["gun"], rows["tls"]) if rate(b) > 0 and spg(b) > 0]
spread = lambda f: " (%.2f-%.2f)" % (min(f(a) / f(b) for a, b in pairs),
                                     max(f(a) / f(b) for a, b in pairs)) if pairs else ""
print("gun %.2f Gb/s %.3f s/GB, tls %.2f Gb/s %.3f s/GB, ratio %s%s, CPU per GB ratio %s%s" % (
    g, gc, t, tc, "%.2f" % (g / t) if t else "nan", spread(rate),
    "%.2f" % (gc / tc) if tc else "nan", spread(spg)))
PY
fi

# ---------------------------------------------------------------- memory
[[ "$PARTS" == *" memory "* ]] || exit 0
echo
echo "memory per idle tcp+tls VMess connection ($IDLE held; VmRSS growth / connections)"
# fresh_client WHO: WHO's client process stopped and started again. A process that already
# held many connections keeps the memory they freed (v2ray's heap, the allocator's arenas) and
# takes the next ones into it, so only a fresh process shows what a connection costs.
fresh_client() {
  if [ "$1" = v2 ]; then
    kill -TERM "$V2_PID" 2>/dev/null
    wait "$V2_PID" 2>/dev/null
    start_v2_client
  else
    kill -TERM "$CORE_DRIVER" 2>/dev/null
    wait "$CORE_DRIVER" 2>/dev/null
    start_core "$CORE" "$WORK/profile.yaml" >/dev/null || return 1
    CORE_DRIVER=${PIDS[-1]}
  fi
}
# mem_turn WHO: one round of WHO in a fresh process (warm-up, then IDLE held); prints bytes
# per held connection and the count held.
mem_round=0
mem_turn() {
  if ! fresh_client "$1"; then
    echo "0 0"
    return
  fi
  local pid=$CORE_PID port=$CORE_MIXED base rss each=0
  [ "$1" = v2 ] && pid=$V2_PID port=$V2_SOCKS_TLS
  mem_round=$((mem_round + 1))
  held "$port" 64 "warm-$1-$mem_round" "$pid"
  unheld
  base=$(rss_kib "$pid")
  held "$port" "$IDLE" "idle-$1-$mem_round" "$pid"
  rss=$(rss_kib "$pid")
  unheld
  [ "${HELD:-0}" -gt 0 ] && each=$(((rss - base) * 1024 / HELD))
  echo "$each $HELD"
}
# Rounds taking turns, as above: v2ray's own figure moves with its garbage collector from one
# round to the next, so one reading of each side is not a ratio to trust.
: >"$WORK/mem"
for ((round = 0; round < ROUNDS; round++)); do
  order="ours v2"
  [ $((round % 2)) -eq 1 ] && order="v2 ours"
  for who in $order; do
    mem_turn "$who" >"$WORK/mem.turn"
    echo "$who $(cat "$WORK/mem.turn")" >>"$WORK/mem"
  done
done
python3 - "$WORK/mem" <<'PY'
import statistics, sys
rows = {"ours": [], "v2": []}
for line in open(sys.argv[1]):
    who, each, held = line.split()
    rows[who].append((int(each), int(held)))
for who in ("ours", "v2"):
    print("%s: %s B each (held %s)" % (who, " ".join(str(e) for e, _ in rows[who]),
                                      " ".join(str(h) for _, h in rows[who])))
o = statistics.median(e for e, _ in rows["ours"])
v = statistics.median(e for e, _ in rows["v2"])
pairs = [(a, b) for (a, _), (b, _) in zip(rows["ours"], rows["v2"]) if b > 0]
spread = " (rounds %.2f-%.2f)" % (min(a / b for a, b in pairs),
                                  max(a / b for a, b in pairs)) if pairs else ""
print("ratio ours/v2 (medians): %s%s" % ("%.2f" % (o / v) if v else "nan", spread))
PY
