# Shared by the app's end-to-end scripts (sourced): the interop helpers, a private user
# session under the test's directory (XDG directories, HOME; no desktop and no session bus
# unless the script adds them) and bounded waits. Nothing outside $WORK is touched.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../interop/lib.sh"
# Every path below lies under the test's own directory; without one, stop before touching any.
[[ "${WORK:-}" == /tmp/* && -d "$WORK" ]] || exit 1

# A failure also shows the end of the newest program's log: the directory goes with the run, and
# a failure seen once under load can then still be read.
fail() {
  echo "FAIL: $*" >&2
  local log
  log=$(ls -t "$WORK"/*.err 2>/dev/null | head -n 1) || true
  if [ -n "$log" ]; then
    echo "--- the last lines of $(basename "$log"):" >&2
    tail -n 25 "$log" >&2 || true
  fi
  exit 1
}

export XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/run" XDG_DATA_HOME="$WORK/data"
export HOME="$WORK/home"
unset XDG_CURRENT_DESKTOP DBUS_SESSION_BUS_ADDRESS
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/tessik" "$HOME"
chmod 700 "$XDG_RUNTIME_DIR"
APPHOME="$XDG_DATA_HOME/tessik"
# The scripts' calls to the panel stand-in and the keyring are bounded: a keyring that waits on
# a prompt no one answers, or a reply that never comes, fails that call (a wait polls again),
# never the whole run at ctest's limit.
curl() { command curl --max-time 60 "$@"; }
secret-tool() { timeout 30 secret-tool "$@"; }

# The geo data a release ships beside the app, small: the site lists the app's default DNS
# settings name (testdata/geosite.txtpb, in the engine fixture's schema) and a country database
# for the default DNS fallback filter, so the core never reaches out for a download the test
# machine cannot make.
ship_geo_data() {
  local here engine
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  engine="$here/../../engine/component"
  (cd "$engine/geodata/testdata" &&
    protoc --encode=tessik.geodata.test.GeoSiteList geodata.proto <"$here/testdata/geosite.txtpb") \
    >"$APPHOME/GeoSite.dat"
  perl "$engine/mmdb/testdata/write_mmdb.pl" country "$APPHOME/Country.mmdb"
}

# add_profile APP: a first run of APP makes the database (with the settings already in place);
# then the profile with id 1 goes in as the user's would, its file read from standard input.
add_profile() {
  local pid
  start_bg first-run "$1"
  pid=$LAST_PID
  # Up (a line of its own log says so: its signals are caught by then) and the database made.
  has_schema() {
    grep -qs '^\[APP\] ' "$WORK/first-run.err" &&
      sqlite3 "$APPHOME/database.sqlite" "SELECT count(*) FROM profiles" >/dev/null 2>&1
  }
  wait_until "database" has_schema
  kill -TERM "$pid"
  local rc=0
  wait "$pid" || rc=$?
  [ "$rc" -eq 0 ] || fail "the first run did not end cleanly ($rc): $(tail -n 3 "$WORK/first-run.err")"
  sqlite3 "$APPHOME/database.sqlite" "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, auto_update, selected_map, unfold_set) VALUES (1, 'local', '', 'standard', 0, 0, '{}', '[]');"
  mkdir -p "$APPHOME/profiles"
  cat >"$APPHOME/profiles/1.yaml"
}

# wait_until WHAT CMD...: polls CMD until it succeeds (bounded: 60 s, for a loaded machine).
# The bound is the clock's, not a count of tries: a CMD that itself takes seconds (a probe
# with a time-out of its own) cannot stretch it.
# A script that sets RUN_DEADLINE (a value of $SECONDS) ends at the first wait past it, saying
# which wait it was at, rather than being stopped by ctest's limit with no word of where.
past_deadline() { [ -n "${RUN_DEADLINE:-}" ] && [ "$SECONDS" -ge "$RUN_DEADLINE" ]; }
wait_until() {
  local what=$1 end=$((SECONDS + 60))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "timed out waiting for: $what"
    past_deadline && fail "the run's time was up waiting for: $what"
    sleep 0.05
  done
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# free_port: a port for a program this script starts, picked as the core's tests pick theirs.
free_port() {
  python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import fake_app; print(fake_app.free_ports(1)[0])' \
    "$(dirname "${BASH_SOURCE[0]}")/../../core/tests"
}

# An X server of the test's own; the app draws on it. Without -noreset the server resets
# whenever its last client leaves (a probe, an app that ended), and a client that connects
# during the reset is refused: the next app start would then abort at random.
start_xvfb() {
  need xwininfo
  start_bg xvfb Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp -noreset
  export DISPLAY=":$(first_line "$WORK/xvfb.out")" QT_QPA_PLATFORM=xcb
  wait_for 10 xwininfo -root >/dev/null 2>&1 || fail "X display $DISPLAY not reachable"
}

# session_bus: a private D-Bus session of the test's own, once (never the caller's session:
# the keyring and the accessibility bus stay the test's).
session_bus() {
  [ -n "${OWN_SESSION_BUS:-}" ] && return
  need dbus-daemon
  start_bg bus dbus-daemon --session --nofork --nopidfile --address="unix:path=$WORK/bus" \
    --print-address=1
  export DBUS_SESSION_BUS_ADDRESS="$(first_line "$WORK/bus.out")"
  OWN_SESSION_BUS=1
}
# start_atspi: the app's controls by accessible name: the accessibility bus on the session
# bus, and `A` (tests/app/atspi.py: click, has, enabled, text, names) with Debian's
# interpreter, which holds the AT-SPI bindings. Skips when at-spi2-core or python3-pyatspi is
# missing.
start_atspi() {
  [ -x /usr/libexec/at-spi-bus-launcher ] || skip "at-spi2-core is not installed"
  /usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "python3-pyatspi is not installed"
  session_bus
  start_bg atspi /usr/libexec/at-spi-bus-launcher --launch-immediately
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}
# Each look is bounded: an app that stops answering on the bus fails the step, not the run.
A() { timeout 60 /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/atspi.py" "$@"; }
# until_ok WHAT CMD...: like wait_until, for looks over the accessibility bus (each takes a
# while): bounded by the clock, and a time-out lists what was on screen.
until_ok() {
  local what=$1 end=$((SECONDS + 60))
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$end" ]; then
      A names >"$WORK/names.txt" 2>&1 || true
      fail "timed out waiting for: $what ($(tr '\n' ' ' <"$WORK/names.txt" | tail -c 1500))"
    fi
    past_deadline && fail "the run's time was up waiting for: $what"
    sleep 0.1
  done
}
# app_window: the X window id of the app's main window (empty while it has none); has_window:
# whether it has one.
app_window() { xwininfo -root -tree | awk '/\("tessik" "tessik"\)/ && / [0-9]+x[0-9]+\+/ {print $1; exit}'; }
has_window() { [ -n "$(app_window)" ]; }
# down_mb: the whole MiB the dashboard's traffic card shows as downloaded (its figures' label
# is described by the card's title).
down_mb() { A text "Traffic usage" | python3 -c '
import re, sys
m = re.search(r"↓ ([0-9.]+) ?(B|KB|MB|GB)", sys.stdin.read())
scale = {"B": 1 / 2**20, "KB": 1 / 1024, "MB": 1, "GB": 1024}
print(int(float(m.group(1)) * scale[m.group(2)]) if m else 0)'; }
# start_keyring: gnome-keyring, unlocked, as the session's Secret Service.
start_keyring() {
  need gnome-keyring-daemon secret-tool gdbus
  session_bus
  printf 'test-unlock' >"$WORK/unlock"
  start_bg keyring sh -c "exec gnome-keyring-daemon --unlock --components=secrets --foreground <'$WORK/unlock'"
  # No call reaches the Secret Service before our daemon owns its name: one would have the bus
  # start the desktop's own daemon, which then waits on a prompt no one answers. Asking the
  # bus whether the name has an owner starts nothing.
  owns_secrets() {
    [[ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null)" == *true* ]]
  }
  wait_until "the keyring on the bus" owns_secrets
  # Each probe is bounded all the same.
  keyring_ready() { printf x | timeout 5 secret-tool store --label=probe probe ready 2>/dev/null; }
  wait_until "the keyring" keyring_ready
}

# signed_in: the app starts as a signed-in user's does. A private session bus with gnome-keyring
# holds a panel token (where the app keeps it), and the stand-in panel, named by the run-time
# configuration sources, answers the home page's subscription check with a valid plan and no
# profile to fetch. `check_done LOG` then says when that check has ended.
signed_in() {
  local here
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  start_keyring
  printf 'Bearer signed-in' | timeout 30 secret-tool store --label=tessik user auth_token \
    server tessik type plaintext || fail "the token could not be stored"
  start_bg signed-in-panel python3 "$here/../panel/standin.py"
  local panel
  panel="http://127.0.0.1:$(first_line "$WORK/signed-in-panel.out")"
  python3 - "$panel" >"$WORK/signed-in-routes.json" <<'PY'
import json, sys
panel = sys.argv[1]
config = {"host_source": "x", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [panel], "Carousel": [], "Store": 1}
ok = lambda data: {"json": {"data": data}}
print(json.dumps({
    "GET /cfg": {"text": json.dumps(config)},
    "GET /api/v1/guest/comm/config": ok({}),
    "POST /api/v1/passport/auth/login": ok({"auth_data": "Bearer signed-in"}),
    "GET /api/v1/user/comm/config": ok({"currency_symbol": "$"}),
    "GET /api/v1/user/getSubscribe": ok({"plan": {"id": 1, "name": "Test"}, "expired_at": None}),
}))
PY
  curl -sS -X POST --data-binary "@$WORK/signed-in-routes.json" "$panel/__standin/routes" \
    >/dev/null || fail "the stand-in panel took no routes"
  export TESSIK_PANEL_CONFIG_SOURCES="$panel/cfg"
}
check_done() { grep -q '\[APP\] subscription check: done' "$1"; }
