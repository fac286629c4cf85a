#!/usr/bin/env bash
# The application settings as a user meets them, on a real X server in a private GNOME session
# (gsettings on dconf, a python3 desktop portal that prefers dark), with the real core behind
# the tee (tests/app/core_tee.py) that records every action the app sends:
# - Auto close connections on: a node picked on the dashboard is followed by one
#   "closeConnections", and a live connection through the mixed port ends; off: by one
#   "resetConnections", and the live connection still carries bytes.
# - The theme: Light, Dark and Auto repaint the window (Auto follows the portal, dark, then
#   light once the desktop changes); each state photographed.
# - The logs page: the Logs test twice keeps 1000 lines, the newest run's, in order.
# - Minimize on exit: on, the title bar's close hides the window while the proxy goes on, and a
#   second start shows it; off, the close ends the app with 0, the core and the tee end,
#   the mixed port closes and the desktop holds the user's own proxy setting again.
# Argument: the tessik executable; the real core is found beside the build's. With
# TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/settings_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/settings_desktop.sh"
TESSIK=$1
DESKTOP=GNOME
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool sqlite3 python3 dbus-daemon gsettings gdbus ss
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || skip "python3-dbus or python3-gi is missing"
behind_tee "$TESSIK"
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"
# The bus starts after these, so dconf (activated by it) writes our files.
export XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=dconf

MIXED=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": True, "silentLaunch": False, "autoCheckUpdate": False},
    "networkProps": {"systemProxy": True},
    "windowProps": {"width": 900, "height": 760, "left": 10, "top": 10},
    "patchKorvexConfig": {"mixed-port": port},
})}, open(path, "w"))
PY
start_xvfb
start_atspi
user_setting
stop_dconf_at_exit
is_user_setting || fail "the user's own setting did not take"
# The desktop prefers dark (color-scheme 1) until the test says otherwise.
start_bg portal /usr/bin/python3 "$HERE_APP/../../app/ui/testdata/fake_portal.py" 1
wait_until "the portal" grep -q ready "$WORK/portal.out"
signed_in
# Two nodes that both reach the echo server: DIRECT and a group holding DIRECT.
printf '%s\n' 'proxies: []' 'proxy-groups:' \
  '  - {name: PROXY, type: select, proxies: [DIRECT, ALT]}' \
  '  - {name: ALT, type: select, proxies: [DIRECT]}' 'rules:' '  - MATCH,PROXY' |
  add_profile "$WORK/bin/tessik"
ship_geo_data
user_setting
: >"$TESSIK_TEE_LOG"

start_behind_tee
wait_until "the desktop naming the mixed port" points_at "$MIXED"
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
actions() { grep -c "\"method\": \"$1\"" "$TESSIK_TEE_LOG" || true; }

# hold NAME: a live connection through the mixed port (tests/app/settings_hold.py), open.
hold() {
  start_bg "$1" python3 "$HERE_APP/settings_hold.py" "$MIXED"
  wait_until "$1's connection through the proxy" grep -q '^open' "$WORK/$1.out"
}
closed() { grep -q '^closed' "$WORK/$1.out"; }
rounds() { awk '/^echo / {n = $2} END {print n + 0}' "$WORK/$1.out"; }
# still_carries NAME: NAME's connection makes further round trips.
still_carries() {
  local before
  before=$(rounds "$1")
  more() { [ "$(rounds "$1")" -gt "$((before + 3))" ]; }
  wait_until "$1 carrying more bytes" more "$1"
  ! closed "$1" || fail "$1's connection ended: $(tail -n 1 "$WORK/$1.out")"
}
# pick NODE FROM: NODE from the dashboard's node list (named by its current node FROM).
pick() {
  # Kept for settled_with, after this returns.
  CHANGES=$(actions changeProxy) CLOSES=$(actions closeConnections) RESETS=$(actions resetConnections)
  until_ok "the PROXY group on the dashboard" A has "$2" "combo box"
  A click "$2" "combo box"
  until_ok "the node list" A has "$1" "list item"
  A click "$1" "list item"
  until_ok "$1 chosen" A has "$1" "combo box"
}
# settled_with CLOSES RESETS: since the last pick, one change, followed by the given numbers of
# each.
settled_with() {
  [ "$(actions changeProxy)" = $((CHANGES + 1)) ] &&
    [ "$(actions closeConnections)" = $((CLOSES + $1)) ] &&
    [ "$(actions resetConnections)" = $((RESETS + $2)) ]
}

# Auto close connections on (the default): the pick closes the live connection.
hold first
pick ALT DIRECT
until_ok "one changeProxy and one closeConnections" settled_with 1 0
wait_until "the live connection closed" closed first

# close_window: a click on the title bar's close button (its last, 36 px wide with 4 px to the
# window's edge; the buttons have no accessible names).
close_window() {
  local wx wy ww
  read -r wx wy ww < <(xwininfo -id "$WID" |
    awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} END {print x, y, w}')
  xdotool mousemove $((wx + ww - 22)) $((wy + 20)) click 1
}
# Minimize on exit on (the default): the close hides the window, the app and its proxy go on,
# and a second start shows the window again.
close_window
hidden() { ! viewable; }
wait_until "the window hidden by its close button" hidden
kill -0 "$APP" 2>/dev/null || fail "the app ended with minimize on exit on"
hold while_hidden
still_carries while_hidden
rc=0
timeout 30 "$WORK/bin/tessik" --show >"$WORK/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the second start ended with $rc: $(tail -n 3 "$WORK/second.out")"
wait_until "the window shown again by a second start" viewable

# Off: the next pick resets, and a live connection keeps carrying bytes.
# app_setting_is KEY true|false: the stored application setting.
app_setting_is() {
  python3 - "$APPHOME/preferences.json" "$1" "$2" <<'PY'
import json, sys
a = json.loads(json.load(open(sys.argv[1]))["config"])["appSettingProps"]
sys.exit(0 if a.get(sys.argv[2]) is (sys.argv[3] == "true") else 1)
PY
}
A click Settings
until_ok "the tools page" A has "Basic configuration"
to_the_end
until_ok "the application entry" A has Application
A click Application
until_ok "the application page" A has "Auto close connections"
A click "Auto close connections" "check box"
until_ok "auto close stored off" app_setting_is closeConnections false
# Minimize on exit off too, for the last step.
A click "Minimize on exit" "check box"
until_ok "minimize on exit stored off" app_setting_is minimizeOnExit false
shot application_switched_off
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Basic configuration"
xdotool key --window "$WID" Escape
hold second
pick DIRECT ALT
until_ok "one changeProxy and one resetConnections" settled_with 0 1
still_carries second
A has DIRECT "combo box" || fail "the dashboard does not show DIRECT picked"

# The theme: each mode repaints the window, the open theme sheet (a blank stretch near its foot)
# and the page under its scrim (the rail's foot) alike, and Auto follows the desktop's preference
# as it changes.
# luma X Y: the mean brightness (0..255) of a 40 x 10 stretch of the window at X, Y (negative:
# from the right or lower edge).
luma() {
  local w h x=$1 y=$2
  read -r w h < <(xwininfo -id "$WID" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  [ "$x" -lt 0 ] && x=$((w + x))
  [ "$y" -lt 0 ] && y=$((h + y))
  python3 "$HERE_APP/screen.py" png "$WORK/now.png" "$WID"
  python3 "$HERE_APP/screen.py" region "$WORK/now.png" "$x" "$y" 40 10 |
    awk '{printf "%d\n", 0.299 * $1 + 0.587 * $2 + 0.114 * $3}'
}
looks() {
  local l
  l=$(luma -150 -40)
  if [ "$1" = dark ]; then [ "$l" -lt 90 ]; else [ "$l" -gt 160 ]; fi
}
# The rail's foot, under the sheet's scrim, lighter in the light look than in the dark one.
declare -A RAIL
A click Settings
until_ok "the tools page" A has Theme
A click Theme
until_ok "the theme page" A has "Pure black mode"
for mode in Light:light Dark:dark Auto:dark; do
  A click "${mode%%:*}"
  until_ok "the window ${mode#*:} in ${mode%%:*}" looks "${mode#*:}"
  RAIL[${mode%%:*}]=$(luma 30 -120)
  shot "theme_${mode%%:*}"
done
echo "the rail's brightness: light ${RAIL[Light]}, dark ${RAIL[Dark]}, auto ${RAIL[Auto]}"
[ "${RAIL[Light]}" -gt $((RAIL[Dark] + 40)) ] && [ "${RAIL[Auto]}" -lt $((RAIL[Light] - 40)) ] ||
  fail "the page under the theme sheet was not repainted"
gdbus call --session --dest org.freedesktop.portal.Desktop \
  --object-path /org/freedesktop/portal/desktop --method org.tessik.TestPortal.Set 2 >/dev/null ||
  fail "the portal took no new colour scheme"
until_ok "the window light once the desktop prefers light" looks light
shot theme_Auto_desktop_light
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Basic configuration"

# The logs page: two Logs tests keep the newest 1000 lines, in order.
unlock_developer_mode
to_the_end
until_ok "the developer entry" A has "Developer mode"
A click "Developer mode"
until_ok "the developer page" A has "Logs test"
A click Logcat "check box"
until_ok "the logs page in the rail" A has Logs
log_started() { [ "$(actions startLog)" -ge 1 ]; }
until_ok "startLog at the core" log_started
A click "Logs test"
A click "Logs test"
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Basic configuration"
xdotool key --window "$WID" Escape
tools_closed() { ! A has "Basic configuration"; }
until_ok "the tools page closed" tools_closed
A click Logs "check box"
until_ok "the logs list" A has Logs list
# newest_kept: 1000 rows whose test lines are one run of "[k]".."[999]", the first rows of the
# newest run being the only ones lines logged after it pushed out.
newest_kept() {
  A rows Logs >"$WORK/rows.txt" || return 1
  python3 - "$WORK/rows.txt" <<'PY'
import re, sys
rows = open(sys.argv[1], encoding="utf-8").read().splitlines()
marks = [int(m.group(1)) for m in (re.search(r"  \[(\d+)\]", r) for r in rows) if m]
ok = (len(rows) == 1000 and marks and marks[-1] == 999 and marks[0] <= 20 and
      marks == list(range(marks[0], 1000)))
print(len(rows), marks[:1], marks[-1:], file=sys.stderr)
sys.exit(0 if ok else 1)
PY
}
until_ok "the newest 1000 lines" newest_kept
shot logs_1000

# Minimize on exit off: the title bar's close ends the app, the core with it, and the desktop
# is the user's again.
# children PID: PID's child processes (none for a process without).
children() { ps -o pid= --ppid "$1" | tr -d ' ' || true; }
CHILDREN=$(children "$APP")
[ -n "$CHILDREN" ] || fail "the app runs no core"
for pid in $CHILDREN; do CHILDREN+=" $(children "$pid")"; done
close_window
app_gone() { gone "$APP"; }
wait_until "the app ended by its close button" app_gone
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "the app ended with $rc after its close button"
for pid in $CHILDREN; do wait_until "the core's process $pid gone" gone "$pid"; done
port_closed() { [ -z "$(ss -ltnH "sport = :$MIXED")" ]; }
wait_until "the mixed port closed" port_closed
is_user_setting || fail "the desktop's proxy setting is not the user's after the app ended"
echo "settings app: ok"
