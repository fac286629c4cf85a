#!/usr/bin/env bash
# The home screens as a signed-in user meets them, on a real X server with the real core: controls
# found by accessible name over AT-SPI, clicks and typing by xdotool. A subscription is added by URL
# from a python3 server on 127.0.0.1 (a 404 first: a clear message, no row, no file), then every new
# page is opened and photographed at 900 and 500 pixels wide; a blank picture fails the test. No
# desktop is named, so the desktop's proxy setting is never touched.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool sqlite3 python3
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"

start_xvfb
start_atspi
# Signed in, with no profile of the service: the window opens on the home page.
signed_in

PORT=$(free_port)
start_bg sub python3 "$HERE_APP/testdata/subscription_server.py" "$PORT" "$WORK/requests.log"
wait_until "the subscription server" grep -q ready "$WORK/sub.out"
BASE="http://127.0.0.1:$PORT"

start_bg app "$TESSIK"
APP=$LAST_PID
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
# No window manager runs: the keyboard goes to the window given the focus, which a window
# still being mapped refuses.
focused() { xdotool windowfocus --sync "$WID" 2>/dev/null; }
wait_until "the keyboard focus" focused
until_ok "the dashboard" A has Start
until_ok "the core" A has "Core status: Connected"
# The home page's subscription check lies over the page until it has ended.
wait_until "the subscription check" check_done "$WORK/app.err"

width_is() { xwininfo -id "$WID" | grep -q "Width: $1\$"; }
resize() {
  xdotool windowsize "$WID" "$1" 640
  wait_until "a window $1 wide" width_is "$1"
  # The layout follows the resize on the next passes of the event loop.
  until_ok "the layout at $1" A has Start
}
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
profile_files() { find "$APPHOME/profiles" -name '*.yaml' 2>/dev/null | wc -l; }
profile_rows() { sqlite3 "$APPHOME/database.sqlite" 'SELECT COUNT(*) FROM profiles' 2>/dev/null || echo 0; }
error_says() { A text error | grep -q "$1"; }
gone() { ! A has "$1"; }
back() {
  xdotool key --window "$WID" Escape
  until_ok "$1 closed" gone "$1"
}
# The open sheets, by their close buttons.
sheets() { A count Cancel "push button"; }
sheets_are() { [ "$(sheets)" = "$1" ]; }
back_to() {
  xdotool key --window "$WID" Escape
  until_ok "back to $1 open sheets" sheets_are "$1"
}

resize 900
shot dashboard_900
resize 500
shot dashboard_500
resize 900

# The profile slot opens the profiles; adding one by URL.
A click Profiles
until_ok "the profiles" A has "Import from URL"
A click "Import from URL"
until_ok "the add sheet" A has URL
A click URL text
xdotool type --delay 5 "$BASE/missing"
A click Download
until_ok "the 404 message" error_says 404
shot add_profile_404_900
[ "$(profile_files)" = 0 ] || fail "a failed download left a file"
[ "$(profile_rows)" = 0 ] || fail "a failed download left a row"
A click URL text
xdotool key --window "$WID" ctrl+a
xdotool type --delay 5 "$BASE/page"
A click Download
until_ok "the web page message" error_says "text/html"
[ "$(profile_files)" = 0 ] || fail "a web page left a file"
A click URL text
xdotool key --window "$WID" ctrl+a
xdotool type --delay 5 "$BASE/sub"
A click Download
until_ok "the profile card" A has "été"
[ "$(profile_files)" = 1 ] || fail "expected one profile file, found $(profile_files)"
rows_are() { [ "$(profile_rows)" = "$1" ]; }
wait_until "the profile row" rows_are 1
grep -q "^/sub Ostrel/v" "$WORK/requests.log" || fail "no subscription User-Agent: $(cat "$WORK/requests.log")"
shot profiles_900
resize 500
shot profiles_500
resize 900
back "Import from URL"
until_ok "the dashboard's profile" A has "été"
shot dashboard_profile_900

# Every page of the tools page, at both widths: the home screens' pages open in place of the
# tools page; the "More" and configuration pages stack over it and go back to it.
open_tools() {
  A click Settings
  until_ok "the tools page" A has "Advanced configuration"
}
both_widths() {
  shot "$1_900"
  resize 500
  shot "$1_500"
  resize 900
}
for page in Proxies Connections; do
  name=$(echo "$page" | tr 'A-Z ' 'a-z_')
  open_tools
  shot tools_900
  A click "$page"
  until_ok "the $page page's frame" A has Cancel
  both_widths "$name"
  back Cancel
done
open_tools
A click Resources
until_ok "the resources page" sheets_are 2
both_widths resources
back_to 1
A has "Advanced configuration" || fail "closing the resources page did not go back to the tools page"
A click "Advanced configuration"
until_ok "the advanced configuration page" A has "Control global added rules"
both_widths advanced_config
# Each page by its own action: "Add rule" on the rules page, "Add" on the scripts page.
for page in "Added rules:Add rule" "Script:Add"; do
  name=$(echo "${page%%:*}" | tr 'A-Z ' 'a-z_')
  A click "${page%%:*}"
  until_ok "the ${page%%:*} page" A has "${page#*:}"
  both_widths "$name"
  back_to 2
done
back_to 1
# The theme settings after the language, in the Settings section.
A click Theme
until_ok "the theme page" A has "Pure black mode"
both_widths theme
back_to 1
back_to 0

# The card picker offers the cards the grid does not show; a tap adds one.
A click Feature
until_ok "the card picker" sheets_are 1
both_widths feature_picker
A click "Intranet IP"
until_ok "the picker closed" sheets_are 0
until_ok "the intranet IP card" A has "Intranet IP"
A click Feature
until_ok "the card picker" sheets_are 1
A click VPN
until_ok "the picker closed" sheets_are 0
A has Feature && fail "the picker stays with nothing left to add"
shot dashboard_all_cards_900

# The chain proxy card opens the chain proxies; "Add" opens the editor over them.
A click "Chain proxy"
until_ok "the chain proxy page" A has Add
both_widths chain_proxy
A click Add
until_ok "the chain proxy editor" A has "Server address"
both_widths chain_proxy_editor
back_to 1
back_to 0

# On the narrow layout the profiles open as a full page over the content.
resize 500
A click Profiles
until_ok "the profiles page" A has "Import from URL"
until_ok "the page's back arrow" A has Return
shot profiles_page_500
back Return
resize 900

kill -TERM "$APP"
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
echo PASS
