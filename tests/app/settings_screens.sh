#!/usr/bin/env bash
# The settings screens as a signed-in user meets them, on a real X server with the real core:
# every new page photographed at 900 and 500 pixels wide; the dashboard's switch cards open
# their sheets; AllowLan moves the running mixed port between 127.0.0.1 and every address; the
# ports dialog expands, its new mixed port proxies and the old one closes; dig gets a hosts
# entry from the core's DNS while its Status is on; Auto launch writes and removes the
# autostart entry (on and off within its debounce, nothing); the About badge's long press and
# six taps unlock the
# developer page (five taps and a pause do not); Logcat brings the logs page into the rail;
# a manual update check with no answering source says why, one with a newer version offers it;
# Prune cache has the core delete the files no profile owns and keeps the providers; and
# Clear data, with a link in the profiles directory to a directory outside, leaves that
# directory alone, empties the preferences, removes the database and the stored secrets and
# ends the app with 0; the next start opens on the sign-in page, as a first one does.
# The pages are photographed again in the dark theme and in pure black.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/settings_lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool sqlite3 python3 ss curl dig
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"

mkdir -p "$WORK/www"
echo ok >"$WORK/www/ok.txt"
start_peer origin http "$WORK/www"
ORIGIN=$PEER_PORT
MIXED=$(free_port)
DNS=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" "$DNS" <<'PY'
import json, sys
path, port, dns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": True, "silentLaunch": False, "autoCheckUpdate": False,
                        "dashboardWidgets": ["outboundMode", "trafficUsage", "systemProxyButton",
                                             "tunButton", "vpnButton", "landingProxyButton"]},
    "networkProps": {"systemProxy": False},
    "overrideDns": True,
    "patchKorvexConfig": {"mixed-port": port, "dns": {"listen": "127.0.0.1:%d" % dns},
                          "hosts": {"shop.test": "10.7.7.7"}},
})}, open(path, "w"))
PY
start_xvfb
start_atspi
signed_in
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' | add_profile "$TESSIK"
ship_geo_data

# The update source: the origin, which offers nothing until update.json is written.
export TESSIK_PANEL_UPDATE_FALLBACK="http://127.0.0.1:$ORIGIN/update.json"
start_bg app "$TESSIK"
APP=$LAST_PID
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
focused() { xdotool windowfocus --sync "$WID" 2>/dev/null; }
wait_until "the keyboard focus" focused
wait_until "the subscription check" check_done "$WORK/app.err"
# Auto-run: the core listens on the mixed port, on the loopback address only.
listens_on() {
  local port=${2:-$MIXED}
  ss -ltnH "sport = :$port" | awk '{print $4}' | grep -qx "$1:$port"
}
through() { [ "$(curl -s --max-time 5 -x "http://127.0.0.1:$1" "http://127.0.0.1:$ORIGIN/ok.txt")" = ok ]; }
until_ok "the mixed port on 127.0.0.1" listens_on 127.0.0.1

width_is() { xwininfo -id "$WID" | grep -q "Width: $1\$"; }
# resize WIDTH [WHAT]: WHAT (by default the tools page's "Settings") shows at the new width.
resize() {
  xdotool windowsize "$WID" "$1" 640
  wait_until "a window $1 wide" width_is "$1"
  until_ok "the layout at $1" A has "${2:-Settings}"
}
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
both_widths() {
  shot "$1_900"
  resize 500 "${2:-Settings}"
  shot "$1_500"
  resize 900 "${2:-Settings}"
}
sheets() { A count Cancel "push button"; }
sheets_are() { [ "$(sheets)" = "$1" ]; }
back_to() {
  xdotool key --window "$WID" Escape
  until_ok "back to $1 open sheets" sheets_are "$1"
}
resize 900

# The dashboard's switch cards: a tap on a card opens its sheet of network tiles, while its
# switch only switches (the VPN card's writes the stored VPN setting).
A click TUN label
until_ok "the TUN sheet" A has "Stack mode"
sheets_are 1 || fail "the TUN card opened $(sheets) sheets"
both_widths tun_sheet "Stack mode"
back_to 0
A click "System proxy" label
until_ok "the system proxy sheet" A has "Bypass domain"
both_widths system_proxy_sheet "Bypass domain"
back_to 0
A click VPN label
until_ok "the VPN sheet" A has "Auto routes all system traffic through VpnService"
A has "Stack mode" || fail "the VPN sheet has no stack tile"
both_widths vpn_sheet "Stack mode"
back_to 0
vpn_off() {
  python3 - "$APPHOME/preferences.json" <<'PY'
import json, sys
config = json.loads(json.load(open(sys.argv[1]))["config"])
sys.exit(0 if config.get("vpnProps", {}).get("enable") is False else 1)
PY
}
A click VPN "check box"
until_ok "the VPN switch stored off" vpn_off
sheets_are 0 || fail "the VPN switch opened a sheet"

A click Settings
until_ok "the tools page" A has "Basic configuration"
A has "Developer mode" && fail "the developer entry shows with developer mode off"
A enabled "Loopback unlock tool" && fail "the loopback tool is offered on this system"
both_widths tools

A click "Basic configuration"
until_ok "the basic configuration" A has "Tcp keep alive interval"
both_widths basic_config
A click AllowLan
until_ok "the mixed port on every address" listens_on '\*'
A click AllowLan
until_ok "the mixed port back on 127.0.0.1" listens_on 127.0.0.1
# The ports dialog: a new mixed port answers, the old one is closed.
through "$MIXED" || fail "the mixed port does not proxy"
NEW=$(free_port)
A click Port
until_ok "the ports dialog" A has "Mixed Port" text
# The expand arrow shows the four optional ports (the dialog grows to them) and hides them.
A click expand
until_ok "the optional ports" A has "Tproxy Port" text
shot ports_expanded_900
A click expand
folded() { ! A has "Tproxy Port" text; }
until_ok "the optional ports folded" folded
A click "Mixed Port" text
xdotool key --window "$WID" ctrl+a
xdotool type --delay 5 "$NEW"
A click Submit
until_ok "the new mixed port" through "$NEW"

old_closed() { ! listens_on 127.0.0.1 "$MIXED"; }
until_ok "the old mixed port closed" old_closed
until_ok "the tile shows the new port" A has "$NEW"
back_to 1

A click "Advanced configuration"
until_ok "the advanced configuration page" A has Network
A click Network
until_ok "the network page" A has "Bypass domain"
both_widths network
back_to 2
A click DNS
until_ok "the DNS page" A has "Fallback filter"
both_widths dns
# The core's DNS answers the hosts entry; its Status tile closes the DNS listener and opens it
# again (each a new setup of the core).
answers() { [ "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$DNS" shop.test A)" = "$1" ]; }
until_ok "the hosts entry from the core's DNS" answers 10.7.7.7
A click Status "check box"
not_answering() { ! answers 10.7.7.7; }
until_ok "no answer with the DNS off" not_answering
A click Status "check box"
until_ok "the hosts entry back" answers 10.7.7.7
back_to 2
back_to 1

to_the_end
until_ok "the application entry" A has Application
A click Application
until_ok "the application page" A has "Minimize on exit"
both_widths application
# Auto launch writes the autostart entry, and removes it again, after its debounce.
AUTOSTART="$XDG_CONFIG_HOME/autostart/tessik.desktop"
[ ! -e "$AUTOSTART" ] || fail "an autostart entry before Auto launch was switched on"
# On and off again within the debounce: one sync with the final value, which changes nothing.
read -r LX LY < <(A where "Auto launch" "check box")
xdotool mousemove "$LX" "$LY" click --repeat 2 --delay 100 1
stored_launch() {
  python3 - "$APPHOME/preferences.json" <<'PY'
import json, sys
a = json.loads(json.load(open(sys.argv[1]))["config"])["appSettingProps"]
sys.exit(0 if a.get("autoLaunch") is False else 1)
PY
}
until_ok "auto launch stored off after the two taps" stored_launch
end=$((SECONDS + 2))
while [ "$SECONDS" -lt "$end" ]; do
  [ ! -e "$AUTOSTART" ] || fail "two taps within the debounce wrote an autostart entry"
  sleep 0.1
done
A click "Auto launch"
until_ok "the autostart entry" test -f "$AUTOSTART"
A click "Auto launch"
no_autostart() { [ ! -e "$AUTOSTART" ]; }
until_ok "the autostart entry removed" no_autostart
back_to 1

to_the_end
A click About
until_ok "the about page" A has "Check for updates"
both_widths about
# No update source reachable: the check says so, never "latest version".
A click "Check for updates"
until_ok "the check's error" A has "Check error: no update source answered"
# A newer version at the source: the offer opens.
echo '{"version": "99.0.0", "body": "Settings screens"}' >"$WORK/www/update.json"
A click "Check for updates"
until_ok "the update offer" A has "Go to download"
A click Cancel "push button"
offer_gone() { ! A has "Go to download"; }
until_ok "the offer closed" offer_gone
about_badge
# Five taps after the long press and a pause longer than 1.3 s, then a sixth: nothing.
long_press_badge
xdotool click --repeat 5 --delay 100 1
sleep 1.5
xdotool click 1
A has "Developer mode is enabled." && fail "five taps and a pause unlocked developer mode"
long_press_badge
xdotool click --repeat 6 --delay 150 1
until_ok "the unlock toast" A has "Developer mode is enabled."
# The tools page under the About page shows the developer entry at once.
back_to 1
to_the_end
until_ok "the developer entry" A has "Developer mode"
back_to 0
A click Settings
until_ok "the tools page again" A has "Basic configuration"
to_the_end
until_ok "the developer entry" A has "Developer mode"
A click "Developer mode"
until_ok "the developer page" A has "Logs test"
both_widths developer
A click Logcat
until_ok "the logs page in the rail" A has Logs

# Every page again in the dark theme and in pure black.
every_page() {
  A click Settings
  until_ok "the tools page" A has "Basic configuration"
  both_widths "tools_$1"
  A click "Basic configuration"
  until_ok "the basic configuration" A has "Tcp keep alive interval"
  both_widths "basic_config_$1"
  back_to 1
  A click "Advanced configuration"
  until_ok "the advanced configuration page" A has Network
  A click Network
  until_ok "the network page" A has "Bypass domain"
  both_widths "network_$1"
  back_to 2
  A click DNS
  until_ok "the DNS page" A has "Fallback filter"
  both_widths "dns_$1"
  back_to 2
  back_to 1
  for page in "Application:Minimize on exit" "Developer mode:Logs test" "About:Check for updates"; do
    to_the_end
    until_ok "the ${page%%:*} entry" A has "${page%%:*}"
    A click "${page%%:*}"
    until_ok "the ${page%%:*} page" A has "${page#*:}"
    both_widths "$(echo "${page%%:*}" | tr 'A-Z ' 'a-z_' | sed 's/_mode$//')_$1"
    back_to 1
  done
  back_to 0
}
theme() {
  A click Settings
  until_ok "the tools page" A has Theme
  A click Theme
  until_ok "the theme page" A has "Pure black mode"
  A click "$1"
  back_to 1
  back_to 0
}
back_to 1
back_to 0
theme Dark
every_page dark
theme "Pure black mode"
every_page black
A click Settings
until_ok "the tools page" A has "Basic configuration"
to_the_end
A click "Developer mode"
until_ok "the developer page" A has "Prune cache"

# Prune cache: the core deletes the files no profile owns; the providers' directories stay.
echo orphan >"$APPHOME/profiles/99.yaml"
echo orphan >"$APPHOME/profiles/notes.txt"
mkdir -p "$APPHOME/profiles/providers/1"
echo kept >"$APPHOME/profiles/providers/1/p.yaml"
A click "Prune cache"
pruned() { [ ! -e "$APPHOME/profiles/99.yaml" ] && [ ! -e "$APPHOME/profiles/notes.txt" ]; }
until_ok "the orphans pruned" pruned
[ -f "$APPHOME/profiles/1.yaml" ] || fail "Prune cache removed the profile's own file"
[ -f "$APPHOME/profiles/providers/1/p.yaml" ] || fail "Prune cache removed a provider directory"

# Clear data: a link in profiles/ to a directory outside the home directory.
mkdir -p "$WORK/outside"
echo keep >"$WORK/outside/keep.txt"
ln -s "$WORK/outside" "$APPHOME/profiles/outside"
A click "Clear Data"
until_ok "the confirmation" A has Confirm
A click Confirm
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "the app ended with $rc after Clear data"
[ -f "$WORK/outside/keep.txt" ] || fail "Clear data removed a file outside the home directory"
[ ! -e "$APPHOME/database.sqlite" ] || fail "the database survived Clear data"
[ -z "$(ls -A "$APPHOME/profiles")" ] || fail "the profiles directory is not empty"
python3 - "$APPHOME/preferences.json" <<'PY' || fail "preferences survived Clear data"
import json, sys
try:
    doc = json.load(open(sys.argv[1]))
except FileNotFoundError:
    doc = {}
sys.exit(0 if not doc else 1)
PY
[ -z "$(secret-tool lookup user auth_token server tessik 2>/dev/null)" ] ||
  fail "the sign-in token survived Clear data"
# The next start is a first use: the sign-in page, a new database.
start_bg after-clear "$TESSIK"
wait_until "the window after Clear data" has_window
until_ok "the sign-in page after Clear data" A has "Register account"
wait_until "a new database" test -f "$APPHOME/database.sqlite"
echo "settings screens: ok"
