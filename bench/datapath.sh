#!/usr/bin/env bash
# The data path through the running program: tessikCore, started by the scripts/ driver with a
# profile of `tunnels` (tcp and udp to a local iperf3 server, tcp to an idle sink and to a web
# server), a mixed port and a DNS listener in fake-ip mode, against v2ray with dokodemo-door
# (tcp, udp) to freedom plus its http and socks inbounds, and unbound for DNS; same machine,
# same run, rounds taking turns. Per path:
#  - throughput: iperf3 1 and 8 streams, both directions (-R), through `tunnels` against
#    dokodemo-door, once as iperf3 sends by default and once with its zero-copy sender (-Z:
#    on loopback the sending end's copy runs on this machine and, at 99-100% of its CPU, set
#    the pace of the download rows whatever the relay did; a real download's sender is on
#    another machine), and 8 one-stream iperf3 tests side by side ("8x1", each through its own
#    forwarder to its own server: iperf3's one thread per end caps the 8-stream test); through
#    the mixed port (SOCKS5 CONNECT, socks_bench stream) against the socks inbound; the
#    relaying process's CPU seconds per GB (goal: at least 1.2x the throughput at most 0.8x the
#    CPU per GB); the relays on one half of the CPUs, the traffic's ends on the other, and how
#    busy each side was;
#  - connection set-up: wrk ("Connection: close", absolute form) through the HTTP side of the
#    mixed port against v2ray's http inbound, to nginx-light (goal: 1.5x); CPU per connection
#    through `tunnels` against the bare forwarder (goal: at most 1.1x); the relays on one half
#    of the CPUs, wrk and nginx on the other, so that the relay sets the pace;
#  - memory: VmRSS per idle tunnelled connection (2,000 held; goal: at most 12 KiB) and per
#    active one (iperf3, 128 streams; goal: at most 16 KiB), beside dokodemo-door's;
#  - UDP: udp_flood (bench/tools), 1200-byte datagrams as fast as they go, 1 and 4 flows and
#    4 one-flow tests side by side ("4x1"), both directions: packets per second delivered and
#    loss (goal: 1.5x at no higher loss), the relays' CPU per packet and how busy each side was,
#    beside udp_flood without a relay and what its sending end offered;
#  - DNS: dnsperf against the core's DNS listener (fake-ip answers, and cache hits of names the
#    fake-ip filter sends to unbound) and against unbound answering the same names from local
#    data, 1 and 4 client threads (goal: 1.5x, nothing lost).
# Prints figures; never fails on them. Needs iperf3, wrk, nginx, v2ray, unbound, dnsperf.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
CORE="$BUILD_DIR/core/tessikCore"
FORWARD="$BUILD_DIR/bench/forward"
SOCKS_BENCH="$BUILD_DIR/bench/socks_bench"
DURATION=${DATAPATH_SECONDS:-4}
ROUNDS=${DATAPATH_ROUNDS:-3}
IDLE=${DATAPATH_IDLE:-2000}
WRK_CONNS=${DATAPATH_WRK_CONNS:-128}
# The parts to measure, e.g. DATAPATH_PARTS="setup udp" to re-measure only those.
PARTS=" ${DATAPATH_PARTS:-tcp setup memory udp dns} "
want() { [[ "$PARTS" == *" $1 "* ]]; }

for bin in iperf3 wrk nginx v2ray unbound dnsperf python3; do
  command -v "$bin" >/dev/null || { echo "datapath.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$CORE" "$FORWARD" "$SOCKS_BENCH"; do
  [ -x "$tool" ] || { echo "datapath.sh: $tool not built, skipped"; exit 0; }
done
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

TICK_US=$((1000000 / $(getconf CLK_TCK)))
# For UDP and DNS the relay under test gets one half of this run's CPUs and the traffic's ends
# the other half (see "UDP and DNS placement" below).
read -r -a CPUS <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
# DATAPATH_UDP_RELAY_CPUS=N gives the UDP relays N of them instead of half: with one, each
# relay's own capacity sets its rate, where with half the iperf3 ends may be what is measured.
HALF=${DATAPATH_UDP_RELAY_CPUS:-$((${#CPUS[@]} / 2))}
[ "$HALF" -lt "${#CPUS[@]}" ] || HALF=$((${#CPUS[@]} / 2))
ALL_CPUS=$(IFS=,; echo "${CPUS[*]}")
RELAY_CPUS=$ALL_CPUS
PEER_CPUS=$ALL_CPUS
if [ "$HALF" -gt 0 ]; then
  RELAY_CPUS=$(IFS=,; echo "${CPUS[*]:0:$HALF}")
  PEER_CPUS=$(IFS=,; echo "${CPUS[*]:$HALF}")
fi
RELAY_COUNT=$(awk -F, '{print NF}' <<<"$RELAY_CPUS")
# Connection set-up: the relays on one half, wrk and nginx on the other. Sharing every CPU with
# them, a relay that costs less per connection gains only its part of the whole run's CPU. The
# relays that serve it (the main core and v2ray, which the memory part uses too, and the bare
# forwarder) are started there, as the other parts start theirs: each sizes its threads to the
# CPUs it has, where moved there once running they kept threads for all of them, and their
# cost per connection showed the oversubscription as much as their own work.
SETUP_RELAY_CPUS=$ALL_CPUS
SETUP_END_CPUS=$ALL_CPUS
if [ "${#CPUS[@]}" -ge 2 ]; then
  SETUP_RELAY_CPUS=$(IFS=,; echo "${CPUS[*]:0:$((${#CPUS[@]} / 2))}")
  SETUP_END_CPUS=$(IFS=,; echo "${CPUS[*]:$((${#CPUS[@]} / 2))}")
fi
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
pin() {  # CPUS PID...: every thread of each PID onto CPUS
  local cpus=$1 pid
  shift
  for pid in "$@"; do taskset -a -cp "$cpus" "$pid" >/dev/null 2>&1; done
}

# ---------------------------------------------------------------- peers
IPERF_PORT=$(free_port)
iperf3 -s -p "$IPERF_PORT" -B 127.0.0.1 >/dev/null 2>&1 &
IPERF_PID=$!
PIDS+=("$IPERF_PID")
# iperf3 carries all streams of one test in one thread at each end: at 8 streams that thread,
# not the relay, sets the pace. The "8x1" rows run 8 tests of one stream side by side, each
# to its own server through its own forwarder, so that the relay is what is measured.
EXTRA_PORTS=()
EXTRA_PIDS=()
if want tcp; then
  for _ in 1 2 3 4 5 6 7; do
    port=$(free_port)
    iperf3 -s -p "$port" -B 127.0.0.1 >/dev/null 2>&1 &
    PIDS+=($!)
    EXTRA_PIDS+=($!)
    EXTRA_PORTS+=("$port")
  done
fi
python3 tests/interop/peers.py sink >"$WORK/sink.out" 2>/dev/null &
PIDS+=($!)
SINK_PORT=$(first_line "$WORK/sink.out")
# The web server listens on ::1 while clients reach the proxies on 127.0.0.1: the clients'
# and the proxies' outbound sockets then never share a local port, as in the runs these figures
# are compared with.
WEB_PORT=$(free_port)
plain_origin_conf "$WEB_PORT"
# Only connection set-up uses it.
taskset -c "$SETUP_END_CPUS" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >/dev/null 2>&1 &
PIDS+=($!)

UNBOUND_PORT=$(free_port)
cat >"$WORK/unbound.conf" <<EOF
server:
  interface: 127.0.0.1@$UNBOUND_PORT
  port: $UNBOUND_PORT
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$WORK"
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: $RELAY_COUNT
  so-reuseport: yes
  access-control: 127.0.0.0/8 allow
  local-zone: "cached.bench." static
  local-data: "host.cached.bench. 3600 IN A 192.0.2.10"
  local-zone: "fake.bench." static
  local-data: "host.fake.bench. 3600 IN A 192.0.2.11"
EOF
# unbound runs one thread per CPU of the DNS servers' half, started there, as the core's DNS
# listener below opens one socket per CPU it starts on.
taskset -c "$RELAY_CPUS" unbound -c "$WORK/unbound.conf" >"$WORK/unbound.log" 2>&1 &
UNBOUND_PID=$!
PIDS+=("$UNBOUND_PID")

# ---------------------------------------------------------------- tessikCore
CORE_MIXED=$(free_port)
CORE_TUN=$(free_port)
CORE_SINK=$(free_port)
CORE_WEB=$(free_port)
CORE_DNS=$(free_port)
cat >"$WORK/profile.yaml" <<EOF
mixed-port: $CORE_MIXED
allow-lan: false
mode: rule
log-level: warning
ipv6: true
tunnels:
  - tcp/udp,127.0.0.1:$CORE_TUN,127.0.0.1:$IPERF_PORT,DIRECT
  - tcp,127.0.0.1:$CORE_SINK,127.0.0.1:$SINK_PORT,DIRECT
  - tcp,127.0.0.1:$CORE_WEB,[::1]:$WEB_PORT,DIRECT
dns:
  enable: true
  listen: 127.0.0.1:$CORE_DNS
  ipv6: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ['+.cached.bench']
  nameserver: ['127.0.0.1:$UNBOUND_PORT']
rules:
  - MATCH,DIRECT
EOF
# The driver, the core it starts and v2ray inherit this shell's CPUs for the while.
taskset -cp "$SETUP_RELAY_CPUS" $$ >/dev/null
if ! start_core "$CORE" "$WORK/profile.yaml" "$CORE_TUN"; then
  echo "datapath.sh: skipped"
  exit 0
fi

# ---------------------------------------------------------------- v2ray
V2_TUN=$(free_port)
V2_SINK=$(free_port)
V2_WEB=$(free_port)
V2_HTTP=$(free_port)
V2_SOCKS=$(free_port)
cat >"$WORK/v2ray.json" <<EOF
{"log": {"loglevel": "none"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": $V2_TUN, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $IPERF_PORT, "network": "tcp,udp"}},
  {"listen": "127.0.0.1", "port": $V2_SINK, "protocol": "dokodemo-door",
   "settings": {"address": "127.0.0.1", "port": $SINK_PORT, "network": "tcp"}},
  {"listen": "127.0.0.1", "port": $V2_WEB, "protocol": "dokodemo-door",
   "settings": {"address": "::1", "port": $WEB_PORT, "network": "tcp"}},
  {"listen": "127.0.0.1", "port": $V2_HTTP, "protocol": "http", "settings": {}},
  {"listen": "127.0.0.1", "port": $V2_SOCKS, "protocol": "socks",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
v2ray -config "$WORK/v2ray.json" >"$WORK/v2ray.out" 2>&1 &
V2_PID=$!
PIDS+=("$V2_PID")
taskset -cp "$ALL_CPUS" $$ >/dev/null
wait_accepting "$V2_SOCKS"
wait_accepting "$WEB_PORT"

# ---------------------------------------------------------------- TCP throughput
if want tcp; then
# Placement, as for connection set-up, UDP and DNS: the relay under test (a core and a v2ray of
# their own, started on the relays' CPUs so that each sizes its threads to them) on one half of
# this run's CPUs, the traffic's ends (iperf3's servers and clients, socks_bench) on the other.
# Sharing every CPU with them, a relay that costs less per byte leaves its CPUs to the ends, and
# the rows measure how the scheduler shares them. DATAPATH_TCP_RELAY_CPUS=N gives the relays N
# of them instead of half. Each row shows how busy each side was, so that a row paced by an end
# (iperf3 carries all streams of a test in one thread) shows as such.
TCP_RELAY_COUNT=${DATAPATH_TCP_RELAY_CPUS:-$((${#CPUS[@]} / 2))}
[ "$TCP_RELAY_COUNT" -gt 0 ] && [ "$TCP_RELAY_COUNT" -lt "${#CPUS[@]}" ] ||
  TCP_RELAY_COUNT=$((${#CPUS[@]} / 2))
TCP_RELAY_CPUS=$ALL_CPUS TCP_END_CPUS=$ALL_CPUS
if [ "$TCP_RELAY_COUNT" -gt 0 ]; then
  TCP_RELAY_CPUS=$(IFS=,; echo "${CPUS[*]:0:$TCP_RELAY_COUNT}")
  TCP_END_CPUS=$(IFS=,; echo "${CPUS[*]:$TCP_RELAY_COUNT}")
else
  TCP_RELAY_COUNT=${#CPUS[@]}
fi
TCP_CORE_TUNS=() TCP_V2_TUNS=() tcp_tunnels="" tcp_doors=""
for port in "$IPERF_PORT" "${EXTRA_PORTS[@]}"; do
  TCP_CORE_TUNS+=("$(free_port)")
  TCP_V2_TUNS+=("$(free_port)")
  tcp_tunnels+="  - tcp,127.0.0.1:${TCP_CORE_TUNS[-1]},127.0.0.1:$port,DIRECT"$'\n'
  tcp_doors+="  {\"listen\": \"127.0.0.1\", \"port\": ${TCP_V2_TUNS[-1]}, \"protocol\": \"dokodemo-door\","
  tcp_doors+=" \"settings\": {\"address\": \"127.0.0.1\", \"port\": $port, \"network\": \"tcp\"}},"$'\n'
done
TCP_V2_SOCKS=$(free_port)
cat >"$WORK/tcp.yaml" <<EOF2
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
ipv6: true
tunnels:
${tcp_tunnels}rules:
  - MATCH,DIRECT
EOF2
cat >"$WORK/v2tcp.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [
${tcp_doors}  {"listen": "127.0.0.1", "port": $TCP_V2_SOCKS, "protocol": "socks",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
MAIN_CORE_PID=$CORE_PID MAIN_CORE_MIXED=$CORE_MIXED
# The driver, the core it starts and v2ray inherit this shell's CPUs for the while.
taskset -cp "$TCP_RELAY_CPUS" $$ >/dev/null
# Waiting on the mixed port, not a tunnel: a connection through a tunnel would reach an iperf3
# server, which turns a test away while it deals with a client that said nothing.
start_core "$CORE" "$WORK/tcp.yaml" "" .tcp
started=$?
TCP_DRIVER_PID=${PIDS[-1]}
v2ray -config "$WORK/v2tcp.json" >"$WORK/v2tcp.out" 2>&1 &
TCP_V2_PID=$!
PIDS+=("$TCP_V2_PID")
taskset -cp "$ALL_CPUS" $$ >/dev/null
TCP_CORE_PID=$CORE_PID TCP_CORE_MIXED=$CORE_MIXED
CORE_PID=$MAIN_CORE_PID CORE_MIXED=$MAIN_CORE_MIXED
pin "$TCP_END_CPUS" "$IPERF_PID" "${EXTRA_PIDS[@]}"
listening() {  # PORT...: until each listens on 127.0.0.1 (at most 10 s each)
  local port i
  for port in "$@"; do
    for i in $(seq 1 200); do
      [ -n "$(ss -Hltn "sport = :$port")" ] && continue 2
      sleep 0.05
    done
    return 1
  done
}
if [ "$started" -ne 0 ] || ! wait_accepting "$TCP_V2_SOCKS" ||
   ! listening "${TCP_CORE_TUNS[@]}" "${TCP_V2_TUNS[@]}"; then
  echo "TCP: skipped"
else
# iperf_json FILE...: "bits_per_second bytes client% server%" summed over iperf3's JSON reports
# (the ends' CPU in percent of one CPU, as iperf3 measures it); zeros for a failed test.
iperf_json() {
  python3 -c '
import json, sys
bps = nbytes = client = server = 0
for path in sys.argv[1:]:
    try:
        r = json.load(open(path))["end"]
        bps += r["sum_received"]["bits_per_second"]
        nbytes += r["sum_received"]["bytes"]
        client += r["cpu_utilization_percent"]["host_total"]
        server += r["cpu_utilization_percent"]["remote_total"]
    except (ValueError, KeyError, OSError):
        pass
print(bps, nbytes or 1, client, server)' "$@"
}
# tcp_runs "PORTS" PID DIR: one iperf3 test of STREAMS streams to each port at once; prints
# "bits_per_second bytes cpu_ticks client% server%", summed over the tests, with PID's CPU ticks.
tcp_runs() {
  local flag=() ports before after i clients=()
  read -r -a ports <<<"$1"
  [ "$3" = down ] && flag=(-R)
  [ "$zerocopy" = 1 ] && flag+=(-Z)
  before=$(cpu_ticks "$2")
  for i in "${!ports[@]}"; do
    taskset -c "$TCP_END_CPUS" iperf3 -c 127.0.0.1 -p "${ports[$i]}" -J -t "$DURATION" \
      -P "$tcp_streams" "${flag[@]}" >"$WORK/tcp_runs.$i.json" 2>/dev/null &
    clients+=($!)
  done
  wait "${clients[@]}"
  after=$(cpu_ticks "$2")
  read -r bps nbytes client server <<<"$(iperf_json "$WORK"/tcp_runs.*.json)"
  echo "$bps $nbytes $((after - before)) $client $server"
  rm -f "$WORK"/tcp_runs.*.json
}
# socks_runs PORT PID DIR: the same through a SOCKS5 port with socks_bench, whose client and
# target are one process (its CPU, from what this shell's reaped children used, in the client
# column; "-" for the server's).
socks_runs() {
  local before after c0 c1 out me=$BASHPID
  before=$(cpu_ticks "$2")
  c0=$(awk '{print $16 + $17}' "/proc/$me/stat")
  out=$(taskset -c "$TCP_END_CPUS" "$SOCKS_BENCH" stream "127.0.0.1:$1" "$tcp_streams" \
    "$DURATION" "$3" 2>/dev/null)
  c1=$(awk '{print $16 + $17}' "/proc/$me/stat")
  after=$(cpu_ticks "$2")
  python3 -c '
import sys
f = dict(kv.split("=") for kv in sys.argv[1].split())
print(f.get("bps", 0), f.get("bytes", 1), sys.argv[2],
      100 * int(sys.argv[3]) / int(sys.argv[4]) / float(f.get("seconds", 1) or 1), "-")' \
    "$out" $((after - before)) $((c1 - c0)) "$(getconf CLK_TCK)"
}

echo "TCP throughput, median of $ROUNDS rounds of ${DURATION}s, taking turns; CPU seconds per GB" \
  "of the relaying process; relays on CPUs $TCP_RELAY_CPUS, the traffic's ends on $TCP_END_CPUS"
# Loopback rates here follow the senders' congestion control (with bbr each connection settles at
# one of two pacing rates; cubic moves the rows elsewhere), so the figures say which it was.
echo "congestion control: $(cat /proc/sys/net/ipv4/tcp_congestion_control 2>/dev/null || echo unknown)"
# "busy o/v": the relay's CPU time over its CPUs' time in its turns (median); "client o/v" and
# "server o/v": the ends' CPU in percent of one CPU in each relay's turns (median; summed over the
# tests of an 8x1 row). An end near 100% is one thread that sets the pace; with -R the server is
# the sending end, so a download row whose server is near 100% in one relay's turns only is
# paced by what that relay's receiving costs the sender, not by the relay.
printf '%-22s %-3s %-5s %9s %9s %6s %13s %10s %10s %6s %9s %11s %11s\n' path n dir "ours Gb/s" \
  "v2 Gb/s" ratio "round ratios" "ours s/GB" "v2 s/GB" ratio "busy o/v" "client o/v" \
  "server o/v"
# tcp_turn WHO: one round of WHO on the loop's path, stream count and direction.
tcp_turn() {
  if [ "$1" = ours ]; then
    $run "$ours_port" "$TCP_CORE_PID" "$dir"
  else
    $run "$v2_port" "$TCP_V2_PID" "$dir"
  fi
}
for path in tunnels tunnels-zc tunnels8x1 socks; do
  run=tcp_runs ours_port=${TCP_CORE_TUNS[0]} v2_port=${TCP_V2_TUNS[0]}
  label="tunnels/dokodemo-door" counts="1 8" zerocopy=0
  [ "$path" = tunnels-zc ] && label="tunnels, sender -Z" zerocopy=1
  [ "$path" = tunnels8x1 ] && ours_port="${TCP_CORE_TUNS[*]}" v2_port="${TCP_V2_TUNS[*]}" \
    counts=8x1
  [ "$path" = socks ] && run=socks_runs ours_port=$TCP_CORE_MIXED v2_port=$TCP_V2_SOCKS \
    label="mixed/socks (SOCKS5)"
  for streams in $counts; do
    tcp_streams=${streams%x1}
    [ "$streams" = 8x1 ] && tcp_streams=1
    for dir in up down; do
      take_turns "$ROUNDS" "$WORK/rounds" tcp_turn ours v2
      python3 -c '
import statistics, sys
tick = int(sys.argv[2]) / 1e6
seconds, cpus = float(sys.argv[6]), int(sys.argv[7])
runs = {"ours": [], "v2": []}
for line in open(sys.argv[1]):
    who, bps, nbytes, ticks, client, server = line.split()
    runs[who].append((float(bps), float(nbytes), int(ticks), float(client),
                      float("nan") if server == "-" else float(server)))
def fig(who):
    bps = statistics.median(r[0] for r in runs[who])
    nbytes = sum(r[1] for r in runs[who])
    cpu = sum(r[2] for r in runs[who]) * tick
    return bps, cpu / (nbytes / 1e9) if nbytes > 1 else float("nan")
def busy(who):
    return statistics.median(100 * r[2] * tick / seconds / cpus for r in runs[who])
def end(i):
    def one(who):
        v = statistics.median(r[i] for r in runs[who])
        return "-" if v != v else "%.0f%%" % v
    return "%s/%s" % (one("ours"), one("v2"))
(ob, oc), (vb, vc) = fig("ours"), fig("v2")
nan = float("nan")
# One round is one turn of each: the lowest and highest of their throughput ratios.
per = [o[0] / v[0] for o, v in zip(runs["ours"], runs["v2"]) if v[0]]
spread = "[%.2f-%.2f]" % (min(per), max(per)) if per else "[nan]"
print("%-22s %-3s %-5s %9.2f %9.2f %6.2f %13s %10.3f %10.3f %6.2f %9s %11s %11s" % (sys.argv[3],
      sys.argv[4], sys.argv[5], ob / 1e9, vb / 1e9, ob / vb if vb else nan, spread, oc, vc,
      oc / vc if vc else nan, "%.0f%%/%.0f%%" % (busy("ours"), busy("v2")), end(3), end(4)))' \
        "$WORK/rounds" "$TICK_US" "$label" "$streams" "$dir" "$DURATION" "$TCP_RELAY_COUNT"
    done
  done
done
fi
kill -TERM "$TCP_DRIVER_PID" "$TCP_V2_PID" 2>/dev/null
wait "$TCP_DRIVER_PID" "$TCP_V2_PID" 2>/dev/null
pin "$ALL_CPUS" "$IPERF_PID" "${EXTRA_PIDS[@]}"

fi

# ---------------------------------------------------------------- connection set-up
if want setup; then
# wrk_run PORT [absolute]: "rate completed" of one wrk run, Connection: close.
wrk_run() {
  if [ "${2:-}" = absolute ]; then
    TARGET="http://[::1]:$WEB_PORT/" taskset -c "$SETUP_END_CPUS" wrk -t 2 -c "$WRK_CONNS" -d "${DURATION}s" \
      -s bench/lib/absolute_form.lua "http://127.0.0.1:$1/" 2>&1
  else
    taskset -c "$SETUP_END_CPUS" wrk -t 2 -c "$WRK_CONNS" -d "${DURATION}s" -H "Connection: close" "http://127.0.0.1:$1/" 2>&1
  fi | awk '/requests in/ {n = $1} /Requests\/sec:/ {r = $2} END {printf "%d %d\n", r, n}'
}
# cps WHO PORT PID [absolute]: appends "rate cpu_us completed" of one run to WHO.cps.
cps() {
  local before after out
  before=$(cpu_ticks "$3")
  out=$(wrk_run "$2" "${4:-}")
  after=$(cpu_ticks "$3")
  echo "${out% *} $(((after - before) * TICK_US)) ${out#* }" >>"$WORK/$1.cps"
}
taskset -c "$SETUP_RELAY_CPUS" "$FORWARD" 127.0.0.1:0 "[::1]:$WEB_PORT" >"$WORK/forward.out" 2>/dev/null &
FWD_PID=$!
PIDS+=("$FWD_PID")
FWD_PORT=$(first_line "$WORK/forward.out")
FWD_PORT=${FWD_PORT##*:}
wait_accepting "$FWD_PORT"
pin "$SETUP_RELAY_CPUS" "$CORE_PID" "$V2_PID" "$FWD_PID"
rm -f "$WORK"/*.cps
for round in $(seq 1 "$ROUNDS"); do
  cps http-ours "$CORE_MIXED" "$CORE_PID" absolute
  cps http-v2 "$V2_HTTP" "$V2_PID" absolute
  cps tun-ours "$CORE_WEB" "$CORE_PID"
  cps tun-v2 "$V2_WEB" "$V2_PID"
  cps forward "$FWD_PORT" "$FWD_PID"
done
summary() {  # FILE: "median_rate cpu_us_per_connection"
  local rate cpu
  rate=$(awk '{print $1}' "$1" | median)
  cpu=$(awk '{t += $2; n += $3} END {printf "%d", n ? t / n : 0}' "$1")
  echo "$rate $cpu"
}
echo
echo "connection set-up (wrk, $WRK_CONNS connections, Connection: close, to nginx), median of" \
  "$ROUNDS rounds; CPU microseconds per connection of the relaying process; relays on CPUs" \
  "$SETUP_RELAY_CPUS, wrk and nginx on $SETUP_END_CPUS"
printf '%-34s %9s %9s %6s %11s %11s %6s %13s\n' path "ours c/s" "peer c/s" ratio "ours us/c" \
  "peer us/c" ratio "round ratios"
# rounds OURS_FILE PEER_FILE: the lowest and highest ratio of CPU per connection of one round
# of ours to the same round of the peer.
rounds() {
  paste -d ' ' "$1" "$2" | awk '$3 > 0 && $6 > 0 && $5 > 0 {
    r = ($2 / $3) / ($5 / $6); if (n++ == 0 || r < lo) lo = r; if (n == 1 || r > hi) hi = r }
    END { if (n) printf "[%.2f-%.2f]", lo, hi; else printf "[nan]" }'
}
row() {  # LABEL OURS_FILE PEER_FILE
  local o p
  read -r orate ocpu <<<"$(summary "$2")"
  read -r prate pcpu <<<"$(summary "$3")"
  printf '%-34s %9s %9s %6s %11s %11s %6s %13s\n' "$1" "$orate" "$prate" \
    "$(ratio "$orate" "$prate")" "$ocpu" "$pcpu" "$(ratio "$ocpu" "$pcpu")" "$(rounds "$2" "$3")"
}
row "HTTP port vs v2ray http inbound" "$WORK/http-ours.cps" "$WORK/http-v2.cps"
row "tunnels vs dokodemo-door" "$WORK/tun-ours.cps" "$WORK/tun-v2.cps"
row "tunnels vs bare forwarder" "$WORK/tun-ours.cps" "$WORK/forward.cps"
kill -TERM "$FWD_PID" 2>/dev/null
wait "$FWD_PID" 2>/dev/null
pin "$ALL_CPUS" "$CORE_PID" "$V2_PID"

fi

# ---------------------------------------------------------------- memory
if want memory; then
echo
echo "memory per tunnelled connection (VmRSS growth / connections)"
HOLD_SETTLE=1.5
for who in ours v2; do
  pid=$CORE_PID port=$CORE_SINK tport=$CORE_TUN
  [ "$who" = v2 ] && pid=$V2_PID port=$V2_SINK tport=$V2_TUN
  hold "$port" 64 "warm-$who"
  release
  base=$(rss_kib "$pid")
  hold "$port" "$IDLE" "idle-$who"
  rss=$(rss_kib "$pid")
  idle=0
  [ "${HELD:-0}" -gt 0 ] && idle=$(((rss - base) * 1024 / HELD))
  # The active streams run while the idle connections are still held: memory freed by an
  # earlier phase and kept by the allocator would otherwise hide what the streams take.
  active_rss "$pid" "$tport" 128
  active=$(((ACTIVE_PEAK - ACTIVE_BASE) * 1024 / 128))
  echo "$who: idle $HELD held, $base -> $rss KiB: $idle B each; active 128 streams up," \
    "$ACTIVE_BASE -> $ACTIVE_PEAK KiB: $active B each"
  active_rss "$pid" "$tport" 128 -R
  down=$(((ACTIVE_PEAK - ACTIVE_BASE) * 1024 / 128))
  echo "$who: active 128 streams down, $ACTIVE_BASE -> $ACTIVE_PEAK KiB: $down B each"
  release
  eval "IDLE_$who=$idle ACTIVE_$who=$active DOWN_$who=$down"
done
echo "ratios ours/v2: idle $(ratio "$IDLE_ours" "$IDLE_v2"), active up $(ratio "$ACTIVE_ours" \
  "$ACTIVE_v2"), active down $(ratio "$DOWN_ours" "$DOWN_v2")"

fi

# ---------------------------------------------------------------- UDP and DNS placement
# Packet rates swing with where the scheduler puts the relay and its peers, so for UDP and DNS
# the relay under test (the core, v2ray, unbound: the same cores for each in its turn) gets one
# half of this run's CPUs and the traffic's ends (iperf3's client and server, dnsperf) the
# other half. More turns than elsewhere, and each row shows the spread of the per-round
# ratios besides the ratio of the medians.
PACKET_ROUNDS=${DATAPATH_PACKET_ROUNDS:-$((ROUNDS > 5 ? ROUNDS : 5))}
# packet_summary FILE PEER: from FILE's turns ("WHO rate loss"), "ours peer ratio [spread]
# ours_loss peer_loss ours_loss_sum peer_loss_sum": the medians of rate and loss, the ratio of the
# median rates and, in brackets, the lowest and highest ratio of one round's two turns.
packet_summary() {
  python3 -c '
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    who, rate, loss = line.split()[:3]
    runs.setdefault(who, []).append((float(rate), float(loss)))
ours, peer = runs["ours"], runs[sys.argv[2]]
med = lambda rs, i: statistics.median(r[i] for r in rs)
o, p = med(ours, 0), med(peer, 0)
per = [a[0] / b[0] for a, b in zip(ours, peer) if b[0]]
spread = "[%.2f-%.2f]" % (min(per), max(per)) if per else "[nan]"
ratio = "%.2f" % (o / p) if p else "nan"
print(o, p, ratio, spread, med(ours, 1), med(peer, 1), sum(r[1] for r in ours),
      sum(r[1] for r in peer))' "$@"
}

# ---------------------------------------------------------------- UDP
if want udp; then
echo
UDP_FLOOD="$BUILD_DIR/bench/udp_flood"
if [ ! -x "$UDP_FLOOD" ]; then
  echo "UDP: $UDP_FLOOD not built, skipped"
else
# The relays here are a core and a v2ray of their own, started on the relays' CPUs: each sizes
# its threads to the CPUs it starts on, while the main pair, started on all of this run's CPUs
# and then pinned, would bring more threads than CPUs to its turn and switch between them on
# every hand-off. The traffic's ends are udp_flood (bench/tools/udp_flood.cpp), both on the
# peers' CPUs: its server counts what arrives and floods the "down" flows back, its client
# sends or receives several threads per flow, so that neither end is what a row measures
# (the "offered" column: what was sent, against what either relay delivers).
# The "4x1" rows: four one-flow tests side by side, each to its own server port through its
# own forwarder.
UDP_SERVERS=() UDP_CORE_TUNS=() UDP_V2_TUNS=() udp_tunnels="" udp_doors=""
for i in 0 1 2 3; do
  UDP_SERVERS+=("$(free_port)")
  UDP_CORE_TUNS+=("$(free_port)")
  UDP_V2_TUNS+=("$(free_port)")
  # The tcp side only lets the start-up wait see the entry accept.
  udp_tunnels+="  - tcp/udp,127.0.0.1:${UDP_CORE_TUNS[i]},127.0.0.1:${UDP_SERVERS[i]},DIRECT"$'\n'
  [ "$i" -gt 0 ] && udp_doors+=","$'\n'
  udp_doors+="  {\"listen\": \"127.0.0.1\", \"port\": ${UDP_V2_TUNS[i]},"
  udp_doors+=" \"protocol\": \"dokodemo-door\", \"settings\": {\"address\": \"127.0.0.1\","
  udp_doors+=" \"port\": ${UDP_SERVERS[i]}, \"network\": \"tcp,udp\"}}"
done
cat >"$WORK/udp.yaml" <<EOF2
mixed-port: $(free_port)
allow-lan: false
mode: rule
log-level: warning
tunnels:
${udp_tunnels}rules:
  - MATCH,DIRECT
EOF2
cat >"$WORK/v2udp.json" <<EOF2
{"log": {"loglevel": "none"},
 "inbounds": [
$udp_doors],
 "outbounds": [{"protocol": "freedom"}]}
EOF2
MAIN_CORE_PID=$CORE_PID
# The driver, the core it starts and v2ray inherit this shell's CPUs for the while.
taskset -cp "$RELAY_CPUS" $$ >/dev/null
start_core "$CORE" "$WORK/udp.yaml" "${UDP_CORE_TUNS[0]}" .udp
started=$?
v2ray -config "$WORK/v2udp.json" >"$WORK/v2udp.out" 2>&1 &
UDP_V2_PID=$!
PIDS+=("$UDP_V2_PID")
taskset -cp "$ALL_CPUS" $$ >/dev/null
UDP_CORE_PID=$CORE_PID
CORE_PID=$MAIN_CORE_PID
read -r -a PEER_LIST <<<"${PEER_CPUS//,/ }"
# Two receiving sockets: the flows of a row spread over two server threads.
taskset -c "$PEER_CPUS" "$UDP_FLOOD" serve "$(IFS=,; echo "${UDP_SERVERS[*]/#/127.0.0.1:}")" \
  -w 2 >"$WORK/udpserve.out" 2>&1 &
UDP_SERVE_PID=$!
PIDS+=("$UDP_SERVE_PID")
if [ "$started" -ne 0 ] || ! wait_accepting "${UDP_V2_TUNS[0]}" ||
   [ "$(first_line "$WORK/udpserve.out")" != ready ]; then
  echo "UDP: skipped"
else
echo "UDP through tunnels vs dokodemo-door (udp_flood, 1200-byte datagrams as fast as they go)," \
  "median of $PACKET_ROUNDS turns of ${DURATION}s; relays on CPUs $RELAY_CPUS, udp_flood's" \
  "client and server on $PEER_CPUS; 4x1: four one-flow tests side by side"
# "direct" is udp_flood without a relay. "offered" is what the client (up) or server (down)
# sent in the relays' turns, "client"/"server" their CPU over the turn (percent of one CPU):
# a relay far below "offered" is held back by its own work. "busy" is the relay's CPU time
# over its CPUs' time in its turns, "us/pkt" its CPU time per delivered packet.
# "down" rows: the server floods each flow back through the relay's NAT.
printf '%-8s %11s %10s %6s %13s %9s %8s %9s %9s %11s %9s %6s %6s\n' streams "ours pkt/s" \
  "v2 pkt/s" ratio "round ratios" "ours loss" "v2 loss" direct offered "us/pkt o/v" "busy o/v" \
  client server
udp_turn() {  # WHO: "delivered_pps lost_percent relay_ticks client% server_ticks sent_pps"
  local pid pairs=() r0 r1 s0 s1 out i
  for i in "${udp_pair_index[@]}"; do
    case $1 in
      ours) pid=$UDP_CORE_PID pairs+=("127.0.0.1:${UDP_CORE_TUNS[i]},127.0.0.1:${UDP_SERVERS[i]}") ;;
      v2) pid=$UDP_V2_PID pairs+=("127.0.0.1:${UDP_V2_TUNS[i]},127.0.0.1:${UDP_SERVERS[i]}") ;;
      direct) pid=$UDP_SERVE_PID pairs+=("127.0.0.1:${UDP_SERVERS[i]}") ;;
    esac
  done
  r0=$(cpu_ticks "$pid")
  s0=$(cpu_ticks "$UDP_SERVE_PID")
  out=$(taskset -c "$PEER_CPUS" "$UDP_FLOOD" send -t "$DURATION" -l 1200 -P "$udp_flows" \
    -T "$udp_threads" "${udp_dir[@]}" "${pairs[@]}" 2>/dev/null | tail -n 1)
  r1=$(cpu_ticks "$pid")
  s1=$(cpu_ticks "$UDP_SERVE_PID")
  python3 -c '
import sys
try:
    kv = dict(f.split("=") for f in sys.argv[3].split())
    print(kv["pps"], kv["loss"], sys.argv[1], kv["cpu"], sys.argv[2], kv["sent_pps"])
except (ValueError, KeyError):
    print(0, 100, 0, 0, 0, 0)' $((r1 - r0)) $((s1 - s0)) "$out"
}
# The rows to measure, e.g. DATAPATH_UDP_ROWS="4x1 up,4x1 down".
IFS=, read -r -a udp_rows <<<"${DATAPATH_UDP_ROWS:-1 up,4 up,4x1 up,1 down,4 down,4x1 down}"
for row in "${udp_rows[@]}"; do
  read -r streams dir <<<"$row"
  udp_pair_index=(0) udp_flows=$streams
  if [ "$streams" = 4x1 ]; then
    udp_pair_index=(0 1 2 3) udp_flows=1
  fi
  # Threads per flow at each end (DATAPATH_UDP_THREADS=N overrides): the sending ones share the
  # peers' CPUs with the receiving ones, half each.
  total=$((${#udp_pair_index[@]} * udp_flows))
  udp_threads=${DATAPATH_UDP_THREADS:-$(((${#PEER_LIST[@]} / (2 * total)) > 1 ? ${#PEER_LIST[@]} / (2 * total) : 1))}
  udp_dir=()
  [ "$dir" = down ] && udp_dir=(-R)
  take_turns "$PACKET_ROUNDS" "$WORK/udp" udp_turn ours v2 direct
  read -r o v r spread ol vl _ _ <<<"$(packet_summary "$WORK/udp" v2)"
  python3 -c '
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    who, pps, _, relay, client, server, sent = line.split()
    rows.setdefault(who, []).append((float(pps), int(relay), float(client), int(server),
                                     float(sent)))
hz, seconds, cpus = int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
med = statistics.median
def us(who):  # relay CPU per delivered packet over all turns
    pkts = sum(r[0] for r in rows[who]) * seconds
    return 1e6 * sum(r[1] for r in rows[who]) / hz / pkts if pkts else float("nan")
def busy(who):
    return med(100 * r[1] / hz / seconds / cpus for r in rows[who])
turns = rows["ours"] + rows["v2"]
print("%.0f %.0f %.1f/%.1f %.0f%%/%.0f%% %.0f%% %.0f%%" % (med(r[0] for r in rows["direct"]),
      med(r[4] for r in turns), us("ours"), us("v2"), busy("ours"), busy("v2"),
      med(r[2] for r in turns), med(100 * r[3] / hz / seconds for r in turns)))' \
    "$WORK/udp" "$(getconf CLK_TCK)" "$DURATION" "$RELAY_COUNT" >"$WORK/udp.cpu"
  read -r d offered per busy client server <"$WORK/udp.cpu"
  printf '%-8s %11.0f %10.0f %6s %13s %8.2f%% %7.2f%% %9s %9s %11s %9s %6s %6s\n' "$row" \
    "$o" "$v" "$r" "$spread" "$ol" "$vl" "$d" "$offered" "$per" "$busy" "$client" "$server"
done
fi
fi
fi

# ---------------------------------------------------------------- DNS
if want dns; then
# The core that answers here is a second one with the same DNS section, started on the servers'
# CPUs: the listener opens one socket per CPU it may run on when it starts, and the main core
# started on all of this run's CPUs would bring more sockets than CPUs to a fair turn. A second
# unbound runs as many threads on the same CPUs. The servers get a third of this run's CPUs and
# dnsperf the rest, one process per client CPU: dnsperf spends about as much CPU on a query as
# the server does, so with half each the client CPUs are the ones that fill up and the rows
# would measure dnsperf. Each row shows the CPU use of the servers' CPUs in their turns and of
# the client CPUs, so a row that measured the client instead shows.
DNS_SERVER_COUNT=$((${#CPUS[@]} / 3))
[ "$DNS_SERVER_COUNT" -gt 0 ] || DNS_SERVER_COUNT=1
DNS_SERVER_CPUS=$(IFS=,; echo "${CPUS[*]:0:$DNS_SERVER_COUNT}")
DNS_CLIENT_CPUS=$(IFS=,; echo "${CPUS[*]:$DNS_SERVER_COUNT}")
[ -n "$DNS_CLIENT_CPUS" ] || DNS_CLIENT_CPUS=$DNS_SERVER_CPUS
DNS_UNBOUND_PORT=$(free_port)
sed -e "s/@$UNBOUND_PORT\$/@$DNS_UNBOUND_PORT/" -e "s/^  port: .*/  port: $DNS_UNBOUND_PORT/" \
  -e "s/^  num-threads: .*/  num-threads: $DNS_SERVER_COUNT/" "$WORK/unbound.conf" \
  >"$WORK/unbound-dns.conf"
taskset -c "$DNS_SERVER_CPUS" unbound -c "$WORK/unbound-dns.conf" >"$WORK/unbound-dns.log" 2>&1 &
DNS_UNBOUND_PID=$!
PIDS+=("$DNS_UNBOUND_PID")
DNS_CORE_DNS=$(free_port)
# The main core's profile without its `tunnels`, on ports of its own.
sed -e "s/^mixed-port: .*/mixed-port: $(free_port)/" -e "s/:$CORE_DNS\$/:$DNS_CORE_DNS/" \
  -e '/^tunnels:/,/^dns:/{/^dns:/!d}' "$WORK/profile.yaml" >"$WORK/dns.yaml"
MAIN_CORE_PID=$CORE_PID
# The driver and the core it starts inherit this shell's CPUs for the while.
taskset -cp "$DNS_SERVER_CPUS" $$ >/dev/null
start_core "$CORE" "$WORK/dns.yaml" "$DNS_CORE_DNS" .dns
started=$?
taskset -cp "$ALL_CPUS" $$ >/dev/null
if [ "$started" -ne 0 ] || ! wait_accepting "$DNS_UNBOUND_PORT"; then
  echo "DNS: skipped"
else
DNS_PID=$CORE_PID
CORE_PID=$MAIN_CORE_PID
pin "$DNS_SERVER_CPUS" "$DNS_PID" "$DNS_UNBOUND_PID"
read -r -a PEER_LIST <<<"${DNS_CLIENT_CPUS//,/ }"
echo
echo "DNS answers per second (dnsperf, UDP, median of $PACKET_ROUNDS turns of ${DURATION}s), the" \
  "core's listener against unbound (num-threads $DNS_SERVER_COUNT); servers on CPUs" \
  "$DNS_SERVER_CPUS, dnsperf on $DNS_CLIENT_CPUS (one process per CPU, THREADS threads and" \
  "4 x THREADS clients each)"
# fake-ip: 500 names, all held by the pool's 1,000-entry cache after the warm-up pass, as the
# names a user's programs keep asking for; fake-ip-new: 5,000 names cycling through that cache,
# so every answer is a newly given address.
for i in $(seq 1 500); do echo "h$i.fake.bench A"; done >"$WORK/fake.q"
for i in $(seq 1 5000); do echo "n$i.fake.bench A"; done >"$WORK/fakenew.q"
echo "host.cached.bench A" >"$WORK/cached.q"
echo "host.fake.bench A" >"$WORK/unbound.q"
busy_ticks() {  # CPUS: "busy total" jiffies of those CPUs so far
  awk -v list=",$1," '$1 ~ /^cpu[0-9]+$/ && index(list, "," substr($1, 4) ",") {
    t = 0; for (i = 2; i <= NF; i++) t += $i; busy += t - $5 - $6; total += t }
    END {print busy + 0, total + 0}' /proc/stat
}
dnsperf_run() {  # PORT FILE THREADS [SECONDS]: "qps lost"
  local cpu i=0 pids=()
  for cpu in "${PEER_LIST[@]}"; do
    taskset -c "$cpu" dnsperf -s 127.0.0.1 -p "$1" -d "$2" -T "$3" -c $((4 * $3)) \
      -l "${4:-$DURATION}" -Q 1000000 >"$WORK/dnsperf.$i" 2>/dev/null &
    pids+=($!)
    i=$((i + 1))
  done
  wait "${pids[@]}" 2>/dev/null
  cat "$WORK"/dnsperf.* | awk '/Queries per second/ {q += $4} /Queries lost/ {l += $3}
    END {print q + 0, l + 0}'
  rm -f "$WORK"/dnsperf.*
}
# One pass each: every fake-ip name gets its address, the cached name its answer.
dnsperf_run "$DNS_CORE_DNS" "$WORK/fake.q" 1 1 >/dev/null
dnsperf_run "$DNS_CORE_DNS" "$WORK/cached.q" 1 1 >/dev/null
dnsperf_run "$DNS_UNBOUND_PORT" "$WORK/unbound.q" 1 1 >/dev/null
dns_turn() {  # WHO: "qps lost"; appends "WHO server% client%" to $WORK/dnscpu
  local pid=$DNS_PID port=$DNS_CORE_DNS file=$queries before after c0 c1 out
  if [ "$1" != ours ]; then pid=$DNS_UNBOUND_PID port=$DNS_UNBOUND_PORT file=$WORK/unbound.q; fi
  before=$(cpu_ticks "$pid")
  read -r -a c0 <<<"$(busy_ticks "$DNS_CLIENT_CPUS")"
  out=$(dnsperf_run "$port" "$file" "$threads")
  read -r -a c1 <<<"$(busy_ticks "$DNS_CLIENT_CPUS")"
  after=$(cpu_ticks "$pid")
  awk -v w="$1" -v s=$((after - before)) -v d="$DURATION" -v n="$DNS_SERVER_COUNT" \
    -v b=$((c1[0] - c0[0])) -v t=$((c1[1] - c0[1])) -v hz="$(getconf CLK_TCK)" \
    'BEGIN {printf "%s %.0f %.0f\n", w, 100 * s / hz / d / n, t ? 100 * b / t : 0}' \
    >>"$WORK/dnscpu"
  echo "$out"
}
printf '%-12s %-7s %10s %10s %6s %13s %9s %9s %12s %7s\n' queries threads ours unbound ratio \
  "round ratios" "ours lost" "ub lost" "cpu ours/ub" client
for threads in 1 4; do
  for kind in fake-ip fake-ip-new cache-hit; do
    case $kind in
      fake-ip) queries=$WORK/fake.q ;;
      fake-ip-new) queries=$WORK/fakenew.q ;;
      cache-hit) queries=$WORK/cached.q ;;
    esac
    : >"$WORK/dnscpu"
    take_turns "$PACKET_ROUNDS" "$WORK/dns" dns_turn ours unbound
    read -r o u r spread _ _ ol ul <<<"$(packet_summary "$WORK/dns" unbound)"
    # Medians: the servers' CPUs busy with the server in its turns, the client CPUs busy.
    so=$(awk '$1 == "ours" {print $2}' "$WORK/dnscpu" | median)
    su=$(awk '$1 == "unbound" {print $2}' "$WORK/dnscpu" | median)
    cc=$(awk '{print $3}' "$WORK/dnscpu" | median)
    printf '%-12s %-7s %10.0f %10.0f %6s %13s %9.0f %9.0f %12s %7s\n' "$kind" "$threads" "$o" \
      "$u" "$r" "$spread" "$ol" "$ul" "$so%/$su%" "$cc%"
  done
done
fi
fi
