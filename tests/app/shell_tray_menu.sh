#!/usr/bin/env bash
# The tray menu as a user clicks it, on a real X server with a window manager (openbox) and a
# system tray (trayer), driven by xdotool: each check box of the menu (TUN, System proxy, Auto
# launch) 20 times, the app staying up and each setting following (the autostart entry, the
# desktop's proxy setting read back with kreadconfig5, the stored TUN switch), all while the
# window, shown from the menu, is on screen. Then Show again, 6 s (past the render pause of a
# hidden window), and a click on another page: the window draws it at once. On the way, the Home
# page's Stop and Start (found by accessible name over AT-SPI) after the auto-run start close
# and open the port.
#
# The app here is the sanitizer-free build, run under glibc's heap checks (MALLOC_CHECK_=3 and
# MALLOC_PERTURB_): a menu deleted from inside its own action's signal corrupts the heap in a
# way AddressSanitizer's build never shows, since the stale accesses happen inside the toolkit.
# Arguments: that tessik executable, and the tessikCore it starts.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
PLAIN_APP=${1:-}
CORE=$2
[ -n "$PLAIN_APP" ] && [ -x "$PLAIN_APP" ] ||
  skip "the sanitizer-free app is not built (scripts/test builds it: TESSIK_PLAIN_APP)"
need Xvfb xwininfo xwd trayer openbox xdotool kwriteconfig5 kreadconfig5 sqlite3 python3
SHOT="python3 $(dirname "${BASH_SOURCE[0]}")/screen.py"

# A failure shows what the app said, and the screen as it was.
fail() {
  echo "FAIL: $*" >&2
  [ -e "$WORK/app.err" ] && { echo "--- app" >&2; tail -n 20 "$WORK/app.err" >&2; }
  # Where the pointer was and which of the app's windows were there, mapped or not.
  {
    echo "--- windows"
    xdotool getmouselocation 2>&1 || true
    xwininfo -root -tree 2>&1 | grep -E 'tessik|trayer' | head -n 20 || true
  } >&2
  if [ -n "${TESSIK_SCREENSHOT_DIR:-}" ]; then
    $SHOT png "$TESSIK_SCREENSHOT_DIR/tray-menu-failure.png" || true
  fi
  exit 1
}

# The app's directory holds its guard beside it and finds its core there too.
BIN="$WORK/bin"
mkdir -p "$BIN"
cp "$PLAIN_APP" "$BIN/tessik"
cp "$(dirname "$PLAIN_APP")/tessikProxyGuard" "$BIN/" 2>/dev/null || true
cp "$(dirname "$PLAIN_APP")/libtessik_scripts.so" "$BIN/" 2>/dev/null || true
ln -s "$CORE" "$BIN/tessikCore"

# KDE's proxy setting is plain files under the test's XDG_CONFIG_HOME; no session bus needed.
export XDG_CURRENT_DESKTOP=KDE
MIXED=$(free_port)
settings() {
  python3 - "$APPHOME/preferences.json" "$MIXED" "$1" <<'PY'
import json, sys
path, port, auto_run = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1"
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": auto_run, "silentLaunch": True},
    "networkProps": {"systemProxy": False},
    "windowProps": {"width": 750, "height": 600, "left": 40, "top": 60},
    "patchKorvexConfig": {"mixed-port": port},
})}, open(path, "w"))
PY
}
stored() {
  python3 - "$APPHOME/preferences.json" "$1" <<'PY'
import json, sys
config = json.loads(json.load(open(sys.argv[1]))["config"])
value = config
for key in sys.argv[2].split("."):
    value = value.get(key, {}) if isinstance(value, dict) else {}
print(json.dumps(value))
PY
}

start_xvfb
start_atspi
# Signed in: the window shows the home page, whose Stop and Start the test clicks.
signed_in
start_bg openbox openbox
start_bg trayer trayer --edge top --align right --widthtype request --height 24
# The first match of a listing (awk reads it all: no reader leaves early under pipefail).
first_id() { awk -v pat="$1" '$0 ~ pat && !found {print $1; found = 1}'; }
panel_id() { xwininfo -root -tree | first_id '\("panel" "trayer"\)'; }
has_panel() { [ -n "$(panel_id)" ]; }
wait_until "trayer's panel" has_panel
PANEL=$(panel_id)

# The profile: all of it DIRECT.
settings 0
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' | add_profile "$BIN/tessik"
ship_geo_data
settings 1

MALLOC_CHECK_=3 MALLOC_PERTURB_=165 start_bg app "$BIN/tessik"
APP=$LAST_PID
icon_id() { xwininfo -id "$PANEL" -tree | first_id '"tessik" "tessik"'; }
embedded() { [ -n "$(icon_id)" ]; }
wait_until "the icon embeds in the tray" embedded
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$MIXED") 2>/dev/null; }
wait_until "the proxy runs (auto-run)" port_open

# The open menu: a top-level window of the app's class on screen.
menu_id() {
  local id
  for id in $(xwininfo -root -children | awk '/"tessik": \("tessik" "tessik"\)/ {print $1}'); do
    xwininfo -id "$id" | grep -q "Map State: IsViewable" && { echo "$id"; return; }
  done
}
menu_open() { [ -n "$(menu_id)" ]; }
menu_closed() { ! menu_open; }
gone_or() { ! kill -0 "$APP" 2>/dev/null || "$@"; }
alive() { kill -0 "$APP" 2>/dev/null || fail "the app went away: $(tail -n 3 "$WORK/app.err")"; }
# tray_item N: opens the menu with a right click on the icon and picks its Nth item from the
# keyboard (separators are skipped). Two clicks in a row land 12 px apart: at one spot, a
# click soon after the one before is a double click, which opens no menu.
side=4
tray_item() {
  local WINDOW X Y WIDTH HEIGHT SCREEN
  eval "$(xdotool getwindowgeometry --shell "$(icon_id)")"
  wait_until "the menu of a click before is closed" menu_closed
  side=$((WIDTH - side))
  xdotool mousemove "$((X + side))" "$((Y + HEIGHT / 2))" click 3
  wait_until "the tray menu opens" gone_or menu_open
  alive
  for ((i = 0; i < $1; i++)); do xdotool key Down; done
  xdotool key Return
  wait_until "the tray menu closes" gone_or menu_closed
  alive
}

# Menu of a running proxy: Show, TUN, System proxy, -, Auto launch, Copy..., -, Exit.
AUTOSTART="$XDG_CONFIG_HOME/autostart/tessik.desktop"
autostart_is() { if [ "$1" = true ]; then test -f "$AUTOSTART"; else test ! -e "$AUTOSTART"; fi; }
proxy_is() {
  local type
  type=$(kreadconfig5 --file kioslaverc --group "Proxy Settings" --key ProxyType)
  if [ "$1" = true ]; then [ "$type" = 1 ]; else [ "$type" != 1 ]; fi
}
tun_is() { [ "$(stored patchKorvexConfig.tun.enable)" = "$1" ]; }
system_proxy_is() { [ "$(stored networkProps.systemProxy)" = "$1" ] && proxy_is "$1"; }
auto_launch_is() { [ "$(stored appSettingProps.autoLaunch)" = "$1" ] && autostart_is "$1"; }
# The window shown from the menu: every click below is a tray action while it is on screen.
tray_item 1
window_id() { xwininfo -root -tree | first_id '\("tessik" "tessik"\) +750x600'; }
viewable() { [ -n "$(window_id)" ] && xwininfo -id "$(window_id)" | grep -q "IsViewable"; }
wait_until "the window shows" viewable
WIN=$(window_id)

# The settings are written a quiet moment after their last change, so the clicks between the
# first and the last two come as fast as the menu opens; the setting must follow all of them.
clicks=0
for item in 2:tun_is 3:system_proxy_is 4:auto_launch_is; do
  n=${item%%:*}
  check=${item#*:}
  for ((k = 1; k <= 20; k++)); do
    tray_item "$n"
    clicks=$((clicks + 1))
    want=$([ $((k % 2)) -eq 1 ] && echo true || echo false)
    case $k in 1 | 19 | 20) wait_until "$check $want after click $k" "$check" "$want" ;; esac
  done
done
echo "$clicks check-box clicks, the app up, every setting followed"

# After the auto-run start, the Home page's Stop and then Start: the port closes and opens
# again.
click() {
  until_ok "$1 takes input" A enabled "$1"
  A click "$1"
}
port_closed() { ! port_open; }
# The home page's subscription check lies over the page until it has ended.
wait_until "the subscription check" check_done "$WORK/app.err"
click Stop
wait_until "Stop closes the port" port_closed
click Start
wait_until "Start opens it again" port_open

# Show from the menu again, with the window already in front (no focus change follows), then past
# the pause delay a click on another page shows at once.
log_lines=$(wc -l <"$WORK/app.err")
tray_item 1
sleep 6  # the scenario itself: longer than the 5 s after which a hidden window pauses
alive
$SHOT png "$WORK/before.png" "$WIN"
# The rail's second destination, below Home (the wide layout's side rail): found first, so the
# look over the accessibility bus is not in the time measured. A paused window would not draw the
# new page at all; how fast it draws is the benchmark's business, so the wait here is generous
# and the time is only reported.
read -r PX PY < <(A where Plans)
start_ns=$(date +%s%N)
xdotool mousemove "$PX" "$PY" click 1
changed=""
shots=0
while [ -z "$changed" ] && (($(date +%s%N) - start_ns < 5000000000)); do
  shot="$WORK/after$shots.xwd"
  xwd -silent -id "$WIN" -out "$shot"
  shot_ns=$(date +%s%N)
  shots=$((shots + 1))
  $SHOT topng "$shot" "${shot%.xwd}.png"
  rows=$($SHOT rows "$WORK/before.png" "${shot%.xwd}.png")
  [ "$rows" -ge 20 ] && changed=$shot
done
if [ -n "${TESSIK_SCREENSHOT_DIR:-}" ]; then
  cp "$WORK/before.png" "$TESSIK_SCREENSHOT_DIR/tray-menu-before-click.png"
  cp "${changed:-$WORK/after0.xwd}" "$WORK/shown.xwd"
  $SHOT topng "$WORK/shown.xwd" "$TESSIK_SCREENSHOT_DIR/tray-menu-after-click.png"
fi
[ -n "$changed" ] || fail "no new page on screen within 5 s of the click ($shots shots)"
echo "the new page was on screen $(((shot_ns - start_ns) / 1000000)) ms after the click"
tail -n "+$((log_lines + 1))" "$WORK/app.err" | grep -q '\[APP\] pause' &&
  fail "a shown window paused its rendering"

kill -TERM "$APP"
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
echo PASS
