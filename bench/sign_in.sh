#!/usr/bin/env bash
# The sign-in road's speed, in the same run and on the same X server (Xvfb): from the click on
# Login to the home page's first frame with the stand-in panel's replies held 100 and 500 ms
# (the login and the currency read lie on the way, so the budget is 1.5 times their summed
# delays plus 200 ms), and the cold start with a stored token to the home page's first frame
# (median of RUNS launches) beside a Qt Widgets hello world's launch to its first window. The
# keyring is gnome-keyring in a private D-Bus session; private XDG directories, no desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib/common.bash
build=${BUILD_DIR:-build-release}
TESSIK="$build/app/tessik"
RUNS=${RUNS:-20}
LOGINS=${LOGINS:-5}
for t in Xvfb xwininfo xdotool g++ pkg-config python3 dbus-daemon gnome-keyring-daemon secret-tool curl; do
  command -v "$t" >/dev/null 2>&1 || { echo "sign_in: $t not available, skipped"; exit 0; }
done
[ -x "$TESSIK" ] || { echo "sign_in: $TESSIK not built, skipped"; exit 0; }
[[ "$WORK" == /tmp/* ]] || exit 1

HELLO="$WORK/qt_hello"
# shellcheck disable=SC2046
g++ -O2 -std=c++17 -fPIC bench/tools/qt_hello.cpp -o "$HELLO" $(pkg-config --cflags --libs Qt6Widgets)

export XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data"
export HOME="$WORK/home" QT_QPA_PLATFORM=xcb TESSIK_START_TRACE=1
unset XDG_CURRENT_DESKTOP
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
APPHOME="$XDG_DATA_HOME/tessik"
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset >"$WORK/xvfb.out" 2>/dev/null &
PIDS+=($!)
export DISPLAY=":$(first_line "$WORK/xvfb.out")"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$WORK/bus" --print-address=1 \
  >"$WORK/bus.out" 2>/dev/null &
PIDS+=($!)
export DBUS_SESSION_BUS_ADDRESS="$(first_line "$WORK/bus.out")"
printf 'bench-unlock' | gnome-keyring-daemon --unlock --components=secrets --foreground \
  >/dev/null 2>&1 &
PIDS+=($!)
for i in $(seq 1 100); do printf x | secret-tool store --label=p probe ready 2>/dev/null && break; sleep 0.1; done

python3 tests/panel/standin.py >"$WORK/standin.out" 2>/dev/null &
PIDS+=($!)
PANEL="http://127.0.0.1:$(first_line "$WORK/standin.out")"
routes() {
  python3 - "$PANEL" "$1" <<'PY' | curl -sS -X POST --data-binary @- "$PANEL/__standin/routes" >/dev/null
import json, sys
panel, delay = sys.argv[1], int(sys.argv[2])
config = {"host_source": "x", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [panel], "Carousel": [], "Store": 1}
ok = lambda data, d=0: {"json": {"data": data}, "delayMs": d}
print(json.dumps({
    "GET /cfg": {"text": json.dumps(config)},
    "GET /api/v1/guest/comm/config": ok({}),
    "POST /api/v1/passport/auth/login": ok({"auth_data": "Bearer bench"}, delay),
    "GET /api/v1/user/comm/config": ok({"currency_symbol": "$"}, delay),
    "GET /api/v1/user/info": ok({"email": "bench@example.test"}, delay),
    "GET /api/v1/user/getSubscribe": ok({"plan": {"id": 1}}, delay),
}))
PY
}
export TESSIK_PANEL_CONFIG_SOURCES="$PANEL/cfg"

now_ms() { date +%s%3N; }
# A fresh app home: the window's place, the API base known, the account remembered.
fresh_home() {
  rm -rf "$APPHOME"
  mkdir -p "$APPHOME"
  python3 - "$APPHOME/preferences.json" "$PANEL" <<'PY'
import json, sys
json.dump({"version": 1, "config": json.dumps({
    "appSettingProps": {"autoRun": False, "autoCheckUpdate": False},
    "networkProps": {"systemProxy": False},
    "windowProps": {"width": 750, "height": 640, "left": 40, "top": 40}}),
    "api_base_url": sys.argv[2] + "/api/v1", "email": "bench@example.test",
    "rememberAccount": True, "hasLoggedInBefore": True}, open(sys.argv[1], "w"))
PY
  printf 'bench-password' | secret-tool store --label=tessik user password server tessik type plaintext
}
# Milliseconds from START until the app's error output says LINE (0 on a time-out).
said_since() {
  local start=$2 i
  for i in $(seq 1 6000); do
    grep -q "$1" "$3" 2>/dev/null && { echo $(($(now_ms) - start)); return; }
    sleep 0.005
  done
  echo -1
}
mapped_since() {
  local start=$2 id i
  for i in $(seq 1 3000); do
    for id in $(xwininfo -root -tree 2>/dev/null | awk -v c="\"$1\"" '$0 ~ c {print $1}'); do
      if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
        echo $(($(now_ms) - start))
        return
      fi
    done
    sleep 0.005
  done
  echo -1
}
app_window() { xwininfo -root -tree | awk '/\("tessik" "tessik"\)/ && / [0-9]+x[0-9]+\+/ {print $1; exit}'; }
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Login click to the home page's first frame.
login_once() {
  fresh_home
  secret-tool clear user auth_token server tessik 2>/dev/null || true
  "$TESSIK" >/dev/null 2>"$WORK/app.err" &
  local p=$!
  [ "$(said_since 'first frame' "$(now_ms)" "$WORK/app.err")" -ge 0 ] || { stop "$p"; echo -1; return; }
  # The sign-in page settled: its quiet configuration load has run.
  for i in $(seq 1 200); do
    curl -sS "$PANEL/__standin/log" | grep -q '"/cfg"' && break
    sleep 0.05
  done
  sleep 1
  local wid t
  wid=$(app_window)
  xdotool mousemove --window "$wid" 525 477
  t=$(now_ms)
  xdotool click 1
  said_since 'home first frame' "$t" "$WORK/app.err"
  stop "$p"
}
report_login() {
  local delay=$1 times=() r
  routes "$delay"
  for r in $(seq 1 "$LOGINS"); do times+=("$(login_once)"); done
  local m budget
  m=$(printf '%s\n' "${times[@]}" | median)
  budget=$((3 * delay + 200))  # 1.5 x (login + currency read) + 200 ms
  echo "sign_in: Login click to home's first frame, replies held ${delay} ms: median ${m} ms of $LOGINS (runs: ${times[*]}), budget ${budget} ms, ratio $(awk -v a="$m" -v b="$budget" 'BEGIN {printf "%.2f", a / b}')"
}
report_login 100
report_login 500

# Cold start with a stored token to home's first frame, beside the hello world.
routes 0
fresh_home
printf 'Bearer bench' | secret-tool store --label=tessik user auth_token server tessik type plaintext
app_times=()
hello_times=()
for r in $(seq 1 "$RUNS"); do
  t=$(now_ms)
  "$HELLO" >/dev/null 2>&1 &
  p=$!
  hello_times+=("$(mapped_since qt_hello "$t")")
  stop "$p"
  t=$(now_ms)
  "$TESSIK" >/dev/null 2>"$WORK/cold.err" &
  p=$!
  app_times+=("$(said_since 'home first frame' "$t" "$WORK/cold.err")")
  stop "$p"
done
app_cold=$(printf '%s\n' "${app_times[@]}" | median)
hello_first=$(printf '%s\n' "${hello_times[@]}" | median)
echo "sign_in: cold start with a stored token to home's first frame, median of $RUNS: ${app_cold} ms (limit 1000 ms), hello world's first window ${hello_first} ms, ratio $(awk -v a="$app_cold" -v b="$hello_first" 'BEGIN {printf "%.2f", a / b}')"
