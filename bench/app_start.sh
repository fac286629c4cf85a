#!/usr/bin/env bash
# The desktop app's start against a Qt Widgets hello world with the same CJK label, same run,
# same X server (Xvfb): launch to first mapped window (median of RUNS launches, timed by the
# server's map event through bench/tools/map_watch.c), idle resident
# memory with the core connected and the window shown, the guard's proportional memory, CPU of
# a hidden window, and the time from SIGTERM to the exit. Private XDG directories and no
# desktop named, so nothing of the machine's settings is touched. With BEFORE set to another
# build's tessik, that one is launched in turn with the others and its first frame compared.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
build=${BUILD_DIR:-build-release}
TESSIK="$build/app/tessik"
RUNS=${RUNS:-20}
for t in Xvfb xwininfo gcc g++ pkg-config python3; do
  command -v "$t" >/dev/null 2>&1 || { echo "app_start: $t not available, skipped"; exit 0; }
done
[ -x "$TESSIK" ] || { echo "app_start: $TESSIK not built, skipped"; exit 0; }
[[ "$WORK" == /tmp/* ]] || exit 1

HELLO="$WORK/qt_hello"
# shellcheck disable=SC2046
g++ -O2 -std=c++17 -fPIC bench/tools/qt_hello.cpp -o "$HELLO" $(pkg-config --cflags --libs Qt6Widgets)
WATCH="$WORK/map_watch"
# shellcheck disable=SC2046
gcc -O2 bench/tools/map_watch.c -o "$WATCH" $(pkg-config --cflags --libs xcb)

export XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data"
export HOME="$WORK/home" QT_QPA_PLATFORM=xcb
unset XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/tessik" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# No reset when the last client leaves: a launch timed right after another one connects then.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORK/xvfb.out" 2>/dev/null &
PIDS+=($!)
export DISPLAY=":$(first_line "$WORK/xvfb.out")"

now_ms() { date +%s%3N; }
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
# Launch to first mapped window of class $1, in ms; the program is ended with SIGTERM after.
first_map() {
  "$WATCH" "$1" "$2" 2>/dev/null || { echo "app_start: no launch timed for $2" >&2; return 1; }
}

BEFORE=${BEFORE:-}
[ -z "$BEFORE" ] || [ -x "$BEFORE" ] || { echo "app_start: BEFORE=$BEFORE is no executable"; exit 1; }
hello_times=()
app_times=()
before_times=()
for r in $(seq 1 "$RUNS"); do
  [ -z "$BEFORE" ] || before_times+=("$(first_map tessik "$BEFORE")")
  hello_times+=("$(first_map qt_hello "$HELLO")")
  app_times+=("$(first_map tessik "$TESSIK")")
done
hello_first=$(printf '%s\n' "${hello_times[@]}" | median)
app_first=$(printf '%s\n' "${app_times[@]}" | median)
# Said at once: the memory figures below need the core, which a build may lack.
echo "app_start: launch to first frame, median of $RUNS: tessik ${app_first} ms, hello world ${hello_first} ms, ratio $(awk -v a="$app_first" -v b="$hello_first" 'BEGIN {printf "%.2f", a / b}')"
if [ -n "$BEFORE" ]; then
  before_first=$(printf '%s\n' "${before_times[@]}" | median)
  echo "app_start: launch to first frame, median of $RUNS: $BEFORE ${before_first} ms, this build over it $(awk -v a="$app_first" -v b="$before_first" 'BEGIN {printf "%.2f", a / b}')"
fi

# Idle memory: the hello world shown; the app shown with its core connected.
"$HELLO" >/dev/null 2>&1 &
HP=$!
PIDS+=("$HP")
for i in $(seq 1 200); do xwininfo -root -tree | grep -q '"qt_hello"' && break; sleep 0.05; done
sleep 2
hello_rss=$(rss_kib "$HP")
stop "$HP"

start=$(now_ms)
"$TESSIK" >"$WORK/app.err" 2>&1 &
AP=$!
PIDS+=("$AP")
core=""
for i in $(seq 1 400); do
  core=$(ps -o pid=,args= --ppid "$AP" | awk '/tessikCore/ {print $1}' || true)
  [ -n "$core" ] && ss -tnp 2>/dev/null | grep -q "pid=$core," && break
  sleep 0.05
done
core_ms=$(($(now_ms) - start))
sleep 3
app_rss=$(rss_kib "$AP")
guard=$(ps -o pid=,args= --ppid "$AP" | awk '/--system-proxy-guard/ {print $1}' || true)
guard_pss=$(awk '/^Pss:/ {print $2}' "/proc/$guard/smaps_rollup")
start=$(now_ms)
kill -TERM "$AP"
wait "$AP" || true
exit_ms=$(($(now_ms) - start))

# A hidden window (silent launch): CPU over 5 s once the core is connected.
python3 - "$XDG_DATA_HOME/tessik/preferences.json" <<'PY'
import json, sys
json.dump({"version": 1, "config": json.dumps({"appSettingProps": {"silentLaunch": True}})}, open(sys.argv[1], "w"))
PY
"$TESSIK" >"$WORK/app2.err" 2>&1 &
AP=$!
PIDS+=("$AP")
for i in $(seq 1 400); do
  core=$(ps -o pid=,args= --ppid "$AP" | awk '/tessikCore/ {print $1}' || true)
  [ -n "$core" ] && ss -tnp 2>/dev/null | grep -q "pid=$core," && break
  sleep 0.05
done
sleep 2
t0=$(awk '{print $14+$15}' "/proc/$AP/stat")
sleep 5
t1=$(awk '{print $14+$15}' "/proc/$AP/stat")
hz=$(getconf CLK_TCK)
cpu_pct=$(awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN {printf "%.2f", d / hz / 5 * 100}')
stop "$AP"

echo "app_start: launch to core connected: ${core_ms} ms"
echo "app_start: idle RSS: tessik $((app_rss / 1024)) MiB (core connected, window shown), hello world $((hello_rss / 1024)) MiB, ratio $(awk -v a="$app_rss" -v b="$hello_rss" 'BEGIN {printf "%.2f", a / b}'); guard Pss $((guard_pss)) KiB"
echo "app_start: CPU of the hidden window, idle: ${cpu_pct} %"
echo "app_start: SIGTERM to exit: ${exit_ms} ms"
