#!/usr/bin/env bash
# The engine's mixed port against v2ray's http and socks inbounds, on loopback, same machine,
# same run, both relaying to the same origin:
#  - connections per second, one answer per connection: wrk with absolute-form requests (an
#    HTTP proxy's clients) and socks_bench (SOCKS5 CONNECT, one request, read to the end);
#    printed as ours/v2ray ratios of the medians (goal: at least 1.5), with the lowest and
#    highest ratio of a single round's two turns;
#  - memory per idle client, 5,000 held: (a) connected, before their first byte, and (b) as
#    open SOCKS5 CONNECT streams to an idle origin; VmRSS growth per client, ours against
#    v2ray's socks inbound (goal: at most half), and ours again once they have gone (goal: back
#    to the baseline; freed memory the allocators keep for the next clients shows here).
# Also the CPU time each proxy spends per connection (user + system, from /proc), which the
# load of a shared machine hardly moves. The proxies run on the first third of the CPUs this
# script may use (at least one), the clients and the origin on the rest: sharing cores with
# them, a proxy's rate showed the clients' and the origin's costs as much as its own, and two
# proxies of quite different cost per connection came out close. Each proxy's share of its CPUs
# in the rate runs is printed ("busy"); near 1.00 the rate is the proxy's. So is the share of the
# clients' and the origin's CPUs in each proxy's turns ("load"): near 1.00 they, not the proxy,
# set the pace, and the rate ratio falls short of the CPU ratio. Prints figures; never fails on
# them. Needs v2ray, wrk, python3.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-release}
PROXY="$BUILD_DIR/bench/inbound_proxy"
SOCKS_BENCH="$BUILD_DIR/bench/socks_bench"
HTTPD="$BUILD_DIR/bench/http_close_server"
ROUNDS=${INBOUND_BENCH_ROUNDS:-3}
SECONDS_PER_RUN=${INBOUND_BENCH_SECONDS:-4}
CONNS=${INBOUND_BENCH_CONNS:-128}
IDLE=${INBOUND_BENCH_IDLE:-5000}

for bin in v2ray wrk python3; do
  command -v "$bin" >/dev/null || { echo "inbound.sh: $bin missing, skipped"; exit 0; }
done
for tool in "$PROXY" "$SOCKS_BENCH" "$HTTPD"; do
  [ -x "$tool" ] || { echo "inbound.sh: $tool not built, skipped"; exit 0; }
done
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

read -r -a CPUS <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
# INBOUND_BENCH_PROXY_CPUS=N gives the proxies N of them instead of a third (on four CPUs a
# third is one, and a proxy of one worker hands no connection between workers).
PROXY_N=${INBOUND_BENCH_PROXY_CPUS:-$((${#CPUS[@]} / 3))}
[ "$PROXY_N" -lt 1 ] && PROXY_N=1
[ "$PROXY_N" -ge "${#CPUS[@]}" ] && [ "${#CPUS[@]}" -gt 1 ] && PROXY_N=$((${#CPUS[@]} - 1))
PROXY_CPUS=$(IFS=,; echo "${CPUS[*]:0:$PROXY_N}")
LOAD_CPUS=$(IFS=,; echo "${CPUS[*]:$PROXY_N}")
[ -z "$LOAD_CPUS" ] && LOAD_CPUS=$PROXY_CPUS
# Started on their CPUs (taskset runs them as the same process, whose figures /proc gives), so
# that each sizes its threads to them.
on_load_cpus() { taskset -c "$LOAD_CPUS" "$@"; }

# The origin listens on ::1 while the clients reach the proxies on 127.0.0.1, so that the
# proxies' outbound sockets and the clients' sockets never share an address.
taskset -c "$LOAD_CPUS" "$HTTPD" 2 "::1:0" >"$WORK/httpd.out" 2>/dev/null &
PIDS+=($!)
ORIGIN=$(first_line "$WORK/httpd.out")
ORIGIN_PORT=${ORIGIN##*:}

taskset -c "$PROXY_CPUS" "$PROXY" mixed=127.0.0.1:0 >"$WORK/ours.out" 2>"$WORK/ours.err" &
OURS_PID=$!
PIDS+=("$OURS_PID")
OURS_PORT=$(first_line "$WORK/ours.out")
OURS_PORT=${OURS_PORT##*:}

V2_HTTP=$(free_port)
V2_SOCKS=$(free_port)
cat >"$WORK/v2ray.json" <<JSON
{"log": {"loglevel": "none"},
 "inbounds": [
  {"listen": "127.0.0.1", "port": $V2_HTTP, "protocol": "http", "settings": {}},
  {"listen": "127.0.0.1", "port": $V2_SOCKS, "protocol": "socks",
   "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
taskset -c "$PROXY_CPUS" v2ray -config "$WORK/v2ray.json" >"$WORK/v2ray.out" 2>&1 &
V2_PID=$!
PIDS+=("$V2_PID")
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$V2_SOCKS") 2>/dev/null && break
  sleep 0.1
done

# http_rate PORT: "rate completed" of one wrk run through an HTTP proxy.
http_rate() {
  TARGET="http://[::1]:$ORIGIN_PORT/" on_load_cpus wrk -t 2 -c "$CONNS" -d "${SECONDS_PER_RUN}s" \
    -s bench/lib/absolute_form.lua "http://127.0.0.1:$1/" 2>&1 |
    awk '/requests in/ {n = $1} /Requests\/sec:/ {r = $2} END {printf "%d %d\n", r, n}'
}
# socks_rate PORT: "rate completed" of SOCKS5 exchanges.
socks_rate() {
  on_load_cpus "$SOCKS_BENCH" rate "127.0.0.1:$1" "[::1]:$ORIGIN_PORT" "$CONNS" "$SECONDS_PER_RUN" |
    sed -n 's/requests=\([0-9]*\).*rate=\([0-9]*\)/\2 \1/p'
}
cpu_ticks() {
  awk '{print $14 + $15}' "/proc/$1/stat"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))
# load_ticks: the busy and the total ticks of the clients' and the origin's CPUs, whoever ran
# on them (idle and waiting for I/O count as not busy; the guest fields are in user already).
load_ticks() {
  awk -v cpus="$LOAD_CPUS" '
    BEGIN {n = split(cpus, c, ","); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1}
    $1 in want {for (i = 2; i <= 9; i++) t += $i; idle += $5 + $6}
    END {print t - idle, t}' /proc/stat
}
median() {
  sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
# run WHO KIND PORT PID: one measured run; appends the rate to WHO.rates, the CPU
# microseconds and completed exchanges to WHO.cpu, and the load CPUs' busy and total ticks to
# WHO.load.
run() {
  local before after out loadBefore loadAfter
  loadBefore=$(load_ticks)
  before=$(cpu_ticks "$4")
  out=$("${2}_rate" "$3")
  after=$(cpu_ticks "$4")
  loadAfter=$(load_ticks)
  echo "${out% *}" >>"$WORK/$1.rates"
  echo "$(((after - before) * TICK_US)) ${out#* }" >>"$WORK/$1.cpu"
  echo "$((${loadAfter% *} - ${loadBefore% *})) $((${loadAfter#* } - ${loadBefore#* }))" \
    >>"$WORK/$1.load"
}

# busy WHO: the proxy's CPU time over the wall time of its runs and its CPUs.
busy() {
  awk -v s="$SECONDS_PER_RUN" -v n="$PROXY_N" \
    '{t += $1; r++} END {printf "%.2f", r ? t / (r * s * n * 1e6) : 0}' "$WORK/$1.cpu"
}
# load WHO: the load CPUs' busy share over WHO's turns.
load() {
  awk '{b += $1; t += $2} END {printf "%.2f", t ? b / t : 0}' "$WORK/$1.load"
}

echo "connections per second, one answer each (median of $ROUNDS rounds of ${SECONDS_PER_RUN}s," \
  "$CONNS clients, taking turns), and each proxy's CPU time per connection; proxies on CPUs" \
  "$PROXY_CPUS, clients and origin on $LOAD_CPUS"
printf '%-24s %8s %8s %7s %11s %12s %12s %7s %9s %9s %9s %9s\n' client ours v2ray ratio \
  "per round" "ours us/conn" "v2ray us/conn" ratio "ours busy" "v2 busy" "ours load" "v2 load"
for kind in http socks; do
  : >"$WORK/ours.rates"
  : >"$WORK/v2.rates"
  : >"$WORK/ours.cpu"
  : >"$WORK/v2.cpu"
  : >"$WORK/ours.load"
  : >"$WORK/v2.load"
  v2port=$V2_HTTP
  [ "$kind" = socks ] && v2port=$V2_SOCKS
  for round in $(seq 1 "$ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      run ours "$kind" "$OURS_PORT" "$OURS_PID"
      sleep 1
      run v2 "$kind" "$v2port" "$V2_PID"
    else
      run v2 "$kind" "$v2port" "$V2_PID"
      sleep 1
      run ours "$kind" "$OURS_PORT" "$OURS_PID"
    fi
    sleep 1
  done
  ours=$(median <"$WORK/ours.rates")
  theirs=$(median <"$WORK/v2.rates")
  oursCpu=$(awk '{t += $1; n += $2} END {printf "%d", n ? t / n : 0}' "$WORK/ours.cpu")
  theirCpu=$(awk '{t += $1; n += $2} END {printf "%d", n ? t / n : 0}' "$WORK/v2.cpu")
  label="wrk absolute form"
  [ "$kind" = socks ] && label="SOCKS5 CONNECT + GET"
  # The lowest and highest ratio of one round's two turns: how far a single round can mislead.
  spread=$(paste "$WORK/ours.rates" "$WORK/v2.rates" |
    awk '$2 > 0 {r = $1 / $2; if (n++ == 0 || r < lo) lo = r; if (n == 1 || r > hi) hi = r}
         END {if (n) printf "%.2f-%.2f", lo, hi}')
  printf '%-24s %8s %8s %7s %11s %12s %12s %7s %9s %9s %9s %9s\n' "$label" "$ours" "$theirs" \
    "$(python3 -c "print('%.2f' % ($ours / $theirs if $theirs else float('nan')))")" \
    "$spread" "$oursCpu" "$theirCpu" \
    "$(python3 -c "print('%.2f' % ($theirCpu / $oursCpu if $oursCpu else float('nan')))")" \
    "$(busy ours)" "$(busy v2)" "$(load ours)" "$(load v2)"
done

# hold_socks PORT N NAME: N SOCKS5 CONNECT streams to the origin, which waits for a request that
# never comes (an idle origin), held until `release`.
hold_socks() {
  mkfifo "$WORK/$3.fifo"
  "$SOCKS_BENCH" hold "127.0.0.1:$1" "[::1]:$ORIGIN_PORT" "$2" <"$WORK/$3.fifo" \
    >"$WORK/$3.held" 2>/dev/null &
  HOLDER=$!
  PIDS+=("$HOLDER")
  exec 9>"$WORK/$3.fifo"
  for _ in $(seq 1 900); do
    [ -s "$WORK/$3.held" ] && break
    sleep 0.1
  done
  HELD=$(awk '{print $2}' "$WORK/$3.held")
  sleep "${HOLD_SETTLE:-1}"
}

# INBOUND_BENCH_IDLE=0 measures the rates alone.
[ "$IDLE" -gt 0 ] || exit 0
echo
echo "memory per idle client, $IDLE held (VmRSS growth / clients)"
printf '%-32s %12s %12s %8s %18s\n' clients "ours B" "v2ray B" ratio "ours after, KiB"
for what in connected connect-streams; do
  declare -A PER AFTER
  for who in ours v2ray; do
    pid=$OURS_PID port=$OURS_PORT
    [ "$who" = v2ray ] && pid=$V2_PID port=$V2_SOCKS
    # A first small round warms the allocators up.
    if [ "$what" = connected ]; then
      hold "$port" 64 "warm-$who-$what"; release
    else
      hold_socks "$port" 64 "warm-$who-$what"; release
    fi
    base=$(rss_kib "$pid")
    if [ "$what" = connected ]; then
      hold "$port" "$IDLE" "$who-$what"
    else
      hold_socks "$port" "$IDLE" "$who-$what"
    fi
    peak=$(rss_kib "$pid")
    release
    after=$(rss_settled "$pid")
    PER[$who]=0
    [ "${HELD:-0}" -gt 0 ] && PER[$who]=$(((peak - base) * 1024 / HELD))
    AFTER[$who]="$base -> $after"
  done
  printf '%-32s %12s %12s %8s %18s\n' "$what ($HELD held)" "${PER[ours]}" "${PER[v2ray]}" \
    "$(python3 -c "print('%.2f' % (${PER[ours]} / ${PER[v2ray]} if ${PER[v2ray]} else float('nan')))")" \
    "${AFTER[ours]}"
done
