#!/usr/bin/env bash
# Connections per second through the mixed port (wrk, one absolute-form request per connection)
# of tessikCore with the app attached (its core link, periodic traffic sampling and event loop)
# against tessikCore under the core's developer driver (scripts/run_core.py), same Release core
# and the same configuration (the config.yaml the app wrote in its first turn, which comes
# first), turns taken in rounds (take_turns); the app's event-loop lateness while wrk runs; and
# the CPU time the attached side (the app, or the driver) takes per proxied connection, the
# steadier figure on a loaded host, where the rates vary from run to run.
# Prints figures; never fails on them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
# APP_TOOL: another build of the app side, to compare two versions of it in turns.
tool=${APP_TOOL:-$build/app/app_core_start_bench}
core="$build/core/tessikCore"
httpd="$build/bench/http_close_server"
rounds=${ROUNDS:-11}
seconds=${SECONDS_PER_RUN:-3}
conns=${CONNS:-32}
command -v wrk >/dev/null || { echo "app_core_wrk: wrk missing, skipped"; exit 0; }
for t in "$tool" "$core" "$httpd"; do
  [ -x "$t" ] || { echo "app_core_wrk: $t not built, skipped"; exit 0; }
done
# shellcheck source=bench/lib/common.bash
. bench/lib/common.bash

# The origin listens on ::1 and the proxies on 127.0.0.1, so their sockets never share an
# address.
"$httpd" 2 "::1:0" >"$WORK/httpd.out" 2>/dev/null &
PIDS+=($!)
origin=$(first_line "$WORK/httpd.out")
export TARGET="http://[::1]:${origin##*:}/"
app_geo_data "$WORK/geo"
export TESSIK_BENCH_GEO="$WORK/geo"
printf 'mode: rule\nlog-level: warning\nrules:\n  - MATCH,DIRECT\n' >"$WORK/profile.yaml"

# cpu_ticks PID: the user and system time PID has taken so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
tick_us=$((1000000 / $(getconf CLK_TCK)))

# measured SIDE PID PORT: one wrk run through PORT; prints the rate and records the CPU time of
# PID per connection (us) into the file cpu.
measured() {
  local before after r
  before=$(cpu_ticks "$2")
  r=$(rate "$3")
  after=$(cpu_ticks "$2")
  [ -n "$r" ] && [ "$r" -gt 0 ] &&
    echo "$1 $(((after - before) * tick_us / (r * seconds)))" >>"$WORK/cpu"
  echo "$r"
}

rate() {
  wrk -t 2 -c "$conns" -d "${seconds}s" -s bench/lib/absolute_form.lua "http://127.0.0.1:$1/" \
    2>&1 | awk '/Requests\/sec:/ {printf "%d", $2}'
}

# turn app|driver: one run of wrk through a freshly started side; prints the rate (and, for
# the app, its lateness line into app.lateness).
turn() {
  local pid port i
  if [ "$1" = app ]; then
    rm -f "$WORK/attach.in"
    mkfifo "$WORK/attach.in"
    QT_QPA_PLATFORM=offscreen "$tool" attach "$core" "$WORK/profile.yaml" \
      <"$WORK/attach.in" >"$WORK/attach.out" 2>/dev/null &
    pid=$!
    PIDS+=("$pid")
    exec 8>"$WORK/attach.in"
    for i in $(seq 1 1200); do
      grep -q '^ready\|^not started' "$WORK/attach.out" && break
      sleep 0.05
    done
    port=$(sed -n 's/^ready \([0-9]*\) .*/\1/p' "$WORK/attach.out")
    if [ -n "$port" ]; then
      [ -s "$WORK/app-config.yaml" ] ||
        cp "$(sed -n 's/^ready [0-9]* //p' "$WORK/attach.out")" "$WORK/app-config.yaml"
      measured app "$pid" "$port"
    fi
    exec 8>&-
    wait "$pid" || true
    grep '^lateness' "$WORK/attach.out" >>"$WORK/app.lateness" || true
  else
    mkdir -p "$WORK/home/velmora"
    cp "$WORK/geo/"* "$WORK/home/velmora/"
    if start_core "$core" "$WORK/app-config.yaml"; then
      measured driver "${PIDS[-1]}" "$CORE_MIXED"
    fi
    pid=${PIDS[-1]}
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}

echo "load: $(uptime | sed 's/.*load average: //')"
: >"$WORK/app.lateness"
: >"$WORK/cpu"
take_turns "$rounds" "$WORK/turns" turn app driver
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
app=$(awk '$1 == "app" {print $2}' "$WORK/turns" | median)
driver=$(awk '$1 == "driver" {print $2}' "$WORK/turns" | median)
echo "wrk through the mixed port, connections per second, median of $rounds rounds of" \
  "${seconds}s, $conns clients: app attached $app, driver $driver, ratio $(ratio "$app" "$driver")"
# The judged figure: each round's app rate over the driver's in the same round (the two turns
# seconds apart, so a load that drifts over minutes cancels out), their median and range.
python3 -c '
import sys
# A turn is a line starting with its side (what a failed start printed follows on lines of its
# own); two a round. A turn that measured nothing leaves its round out.
def figure(text):
    return float(text) if text.isdigit() else 0.0
lines = [(l.split() + ["0"])[:2] for l in open(sys.argv[1]) if l.split()[:1] in (["app"], ["driver"])]
lines = [(who, figure(text)) for who, text in lines]
ratios = []
for i in range(0, len(lines) - 1, 2):
    r = dict(lines[i:i + 2])
    if r.get("app", 0) > 0 and r.get("driver", 0) > 0:
        ratios.append(r["app"] / r["driver"])
ratios.sort()
if ratios:
    print("per-round ratio app/driver: median %.2f, range %.2f-%.2f, %d of %d rounds at 0.95 or more"
          % (ratios[(len(ratios) - 1) // 2], ratios[0], ratios[-1],
             sum(r >= 0.95 for r in ratios), len(ratios)))
' "$WORK/turns"

echo "CPU per proxied connection, median: app $(awk '$1 == "app" {print $2}' "$WORK/cpu" | median) us," \
  "driver $(awk '$1 == "driver" {print $2}' "$WORK/cpu" | median) us"
echo "app's event loop while wrk ran (per round):"
sed 's/^/  /' "$WORK/app.lateness"
echo "load: $(uptime | sed 's/.*load average: //')"
