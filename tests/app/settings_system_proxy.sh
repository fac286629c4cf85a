#!/usr/bin/env bash
# The system proxy as the settings screens drive it, with the real core, on a real X server in
# a private desktop session (own XDG directories and session bus, so gsettings/kwriteconfig5
# write files under the test's directory): a new mixed port from the ports dialog is what the
# desktop names while running; an entry added to the bypass list shows in the desktop's
# bypass hosts; the guard interval refuses 4 and 601 with its range text and takes 5 and 600;
# at 5 s the guard undoes an outside change; the system proxy switched off on the network page
# gives the user's own setting back while the app runs.
# Arguments: the tessik executable, the desktop (GNOME or KDE).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/settings_lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/settings_desktop.sh"
TESSIK=$1
DESKTOP=$2
need Xvfb xwininfo xdotool sqlite3 python3 dbus-daemon
case "$DESKTOP" in
  GNOME) need gsettings ;;
  KDE) need kwriteconfig5 kreadconfig5 ;;
  *) fail "unknown desktop $DESKTOP" ;;
esac
# The bus starts after these, so dconf (activated by it) writes our files.
export XDG_CURRENT_DESKTOP="$DESKTOP" GSETTINGS_BACKEND=dconf

bypasses() {
  if [ "$DESKTOP" = GNOME ]; then
    gsettings get org.gnome.system.proxy ignore-hosts | grep -q "'$1'"
  else
    kio NoProxyFor | tr ',' '\n' | grep -qx "$1"
  fi
}

MIXED=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": True, "silentLaunch": False, "autoCheckUpdate": False},
    "networkProps": {"systemProxy": True, "enableProxyGuard": True, "proxyGuardDuration": 30},
    "windowProps": {"width": 900, "height": 760, "left": 10, "top": 10},
    "patchKorvexConfig": {"mixed-port": port},
})}, open(path, "w"))
PY
start_xvfb
start_atspi
user_setting
stop_dconf_at_exit
is_user_setting || fail "the user's own setting did not take"
signed_in
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' | add_profile "$TESSIK"
ship_geo_data
# The first run switched the desktop too; the user's own setting is where this run starts.
user_setting

start_bg app "$TESSIK"
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
wait_until "the subscription check" check_done "$WORK/app.err"
wait_until "the desktop naming the mixed port" points_at "$MIXED"

# A new mixed port from the ports dialog: the desktop names it while the app runs.
A click Settings
until_ok "the tools page" A has "Basic configuration"
A click "Basic configuration"
until_ok "the basic configuration" A has "Tcp keep alive interval"
NEW=$(free_port)
submit_mixed_port "$NEW"
wait_until "the desktop naming the new mixed port" points_at "$NEW"
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Advanced configuration"

A click "Advanced configuration"
until_ok "the advanced configuration page" A has Network
A click Network
until_ok "the network page" A has "Bypass domain"
# An entry added to the bypass list reaches the desktop's bypass hosts.
A click "Bypass domain"
until_ok "the bypass list" A has Add "push button"
A click Add "push button"
until_ok "the entry dialog" A has Value text
A click Value text
xdotool type --delay 5 bypass.example
A click Submit
entry_shown() { A names | grep -q "^list item: 'bypass.example"; }
until_ok "the entry in the list" entry_shown
xdotool key --window "$WID" Escape
until_ok "the network page again" A has "Guard interval"
wait_until "the desktop bypassing the entry" bypasses bypass.example

# The guard interval: 4 and 601 refused with the range text, 600 and 5 taken.
RANGE="Seconds between checks (5–600). Default 30."
interval_is() {
  python3 - "$APPHOME/preferences.json" "$1" <<'PY'
import json, sys
n = json.loads(json.load(open(sys.argv[1]))["config"])["networkProps"]
sys.exit(0 if n.get("proxyGuardDuration") == int(sys.argv[2]) else 1)
PY
}
A click "Guard interval"
until_ok "the interval dialog" A has "Guard interval" text
for value in 4 601; do
  A click "Guard interval" text
  xdotool key --window "$WID" ctrl+a
  xdotool type --delay 5 "$value"
  until_ok "$value refused" A has "$RANGE"
  A click Submit
  A has "Guard interval" text || fail "$value was taken"
done
for value in 600 5; do
  A click "Guard interval" text
  xdotool key --window "$WID" ctrl+a
  xdotool type --delay 5 "$value"
  A click Submit
  until_ok "$value taken" interval_is "$value"
  [ "$value" = 5 ] && break
  A click "Guard interval"
  until_ok "the interval dialog" A has "Guard interval" text
done
# At 5 s the guard undoes an outside change (bounded generously for a loaded machine).
outside_change
start=$SECONDS
wait_until "the guard putting the desktop back" points_at "$NEW"
echo "the guard restored the desktop after $((SECONDS - start)) s"

# Switched off while running: the user's own setting is back.
A click "System proxy" "check box"
wait_until "the user's own setting back" is_user_setting
sleep_until_quiet() {
  local end=$((SECONDS + 7))
  while [ "$SECONDS" -lt "$end" ]; do
    is_user_setting || fail "the desktop was changed again with the system proxy off"
    sleep 0.5
  done
}
# Longer than the guard's 5 s: it no longer holds the desktop.
sleep_until_quiet
echo "settings system proxy ($DESKTOP): ok"
