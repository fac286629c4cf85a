#!/usr/bin/env bash
# DNS answers per second (dnsperf, UDP, 127.0.0.1) of the engine's DNS server in fake-IP mode
# and on answer-cache hits, against dnsmasq and unbound serving a local answer in the same run.
# The servers run on one half of the CPUs this script may use (unbound with one thread per CPU
# there, the engine's server with one UDP worker per CPU; dnsmasq is single-threaded and is
# measured as it is), dnsperf on the other half, one process per CPU, so the servers' CPUs are
# what is measured. Each thread count T of DNS_BENCH_THREADS (default "1 4") is one comparison:
# every dnsperf process runs T threads and 4 x T clients. The servers take turns,
# DNS_BENCH_ROUNDS times, and each keeps its best round, so a burst of load elsewhere on the
# machine does not decide the ratios. Prints figures; never fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
secs=${DNS_BENCH_SECONDS:-5}
rounds=${DNS_BENCH_ROUNDS:-3}
threads_list=${DNS_BENCH_THREADS:-1 4}
server="$build/bench/dns_bench_server"
for tool in dnsperf dnsmasq unbound dig "$server"; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "$tool" ]; then
    echo "dns_serve: $tool not available, skipped"
    exit 0
  fi
done

# shellcheck source=bench/lib/common.bash
source bench/lib/common.bash

wait_ready() {  # port
  for _ in $(seq 1 50); do
    if dig @127.0.0.1 -p "$1" +short +tries=1 +time=1 host0.bench.example A >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  echo "dns_serve: server on port $1 did not answer" >&2
  return 1
}

for i in $(seq 0 99); do echo "host$i.bench.example A"; done > "$WORK/queries"

read -r -a cpus <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
half=$((${#cpus[@]} / 2))
[ "$half" -gt 0 ] || half=1
server_cpus=$(IFS=,; echo "${cpus[*]:0:$half}")
client_cpus=("${cpus[@]:$half}")
[ "${#client_cpus[@]}" -gt 0 ] || client_cpus=("${cpus[@]}")
n=$half

p_dnsmasq=$(free_port)
taskset -c "$server_cpus" dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --no-poll --bind-interfaces \
  --listen-address=127.0.0.1 --port="$p_dnsmasq" --pid-file= --user=root \
  --address=/bench.example/192.0.2.1 --local-ttl=3600 --cache-size=10000 \
  2>"$WORK/dnsmasq.log" &
PIDS+=($!)
wait_ready "$p_dnsmasq"

qps() {  # port threads: the answers per second of all dnsperf processes together
  local cpu i=0 pids=()
  for cpu in "${client_cpus[@]}"; do
    taskset -c "$cpu" dnsperf -s 127.0.0.1 -p "$1" -d "$WORK/queries" -l "$secs" -c $((4 * $2)) \
      -T "$2" -q 256 >"$WORK/dnsperf.$i" 2>&1 &
    pids+=($!)
    i=$((i + 1))
  done
  wait "${pids[@]}" || true
  cat "$WORK"/dnsperf.* | awk '/Queries per second/ {q += $4} END {printf "%.0f", q}'
  rm -f "$WORK"/dnsperf.*
}

compare() {  # threads
  local t=$1 first=${#PIDS[@]}
  local p_unbound p_fake p_cache
  p_unbound=$(free_port)
  cat > "$WORK/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: $p_unbound
  do-daemonize: no
  username: ""
  chroot: ""
  pidfile: ""
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: $n
  so-reuseport: yes
  do-ip6: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "bench.example." redirect
  local-data: "bench.example. 3600 IN A 192.0.2.1"
remote-control:
  control-enable: no
CONF
  taskset -c "$server_cpus" unbound -d -c "$WORK/unbound.conf" 2>"$WORK/unbound.log" &
  PIDS+=($!)
  p_fake=$(free_port)
  taskset -c "$server_cpus" "$server" "127.0.0.1:$p_fake" "$n" fakeip >"$WORK/fake.log" 2>&1 &
  PIDS+=($!)
  p_cache=$(free_port)
  taskset -c "$server_cpus" "$server" "127.0.0.1:$p_cache" "$n" cache "127.0.0.1:$p_dnsmasq" >"$WORK/cache.log" 2>&1 &
  PIDS+=($!)
  for p in "$p_unbound" "$p_fake" "$p_cache"; do wait_ready "$p"; done
  # One pass over every name fills the engine's answer cache.
  for i in $(seq 0 99); do
    dig @127.0.0.1 -p "$p_cache" +short "host$i.bench.example" A >/dev/null
  done

  declare -A best=()
  local names="dnsmasq unbound engine-fakeip engine-cache"
  for _ in $(seq 1 "$rounds"); do
    for name in $names; do
      case $name in
        dnsmasq) p=$p_dnsmasq ;;
        unbound) p=$p_unbound ;;
        engine-fakeip) p=$p_fake ;;
        engine-cache) p=$p_cache ;;
      esac
      q=$(qps "$p" "$t")
      if [ "${q:-0}" -gt "${best[$name]:-0}" ]; then best[$name]=$q; fi
    done
  done

  echo "servers on CPUs $server_cpus: unbound num-threads $n, engine UDP workers $n, dnsmasq 1;" \
    "dnsperf on CPUs ${client_cpus[*]}, per process $t threads and $((4 * t)) clients;" \
    "best of $rounds x ${secs}s"
  printf '%-16s %12s %14s %14s\n' server "answers/s" "vs dnsmasq" "vs unbound"
  for name in $names; do
    awk -v n="$name" -v q="${best[$name]:-0}" -v d="${best[dnsmasq]:-0}" -v u="${best[unbound]:-0}" \
      'BEGIN {printf "%-16s %12d %14.2f %14.2f\n", n, q, (d ? q/d : 0), (u ? q/u : 0)}'
  done
  for pid in "${PIDS[@]:$first}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]:$first}"; do wait "$pid" 2>/dev/null || true; done
  PIDS=("${PIDS[@]:0:$first}")
}

for t in $threads_list; do compare "$t"; done
