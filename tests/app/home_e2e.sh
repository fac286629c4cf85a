#!/usr/bin/env bash
# A signed-in user whose service brings no profile, end to end on a real X server with the real
# core (controls by accessible name over AT-SPI, typing by xdotool). Peers on 127.0.0.1:
# ss-server (aes-128-gcm), microsocks, a python3 origin serving 10 MB and the subscription
# server; a python3 tee in tessikCore's place records every action the app sends to the core.
# - Bad input, each: a clear message, no row, no file: the URLs "", "abc", "ftp://x", a 404, a
#   refused port, a 64 MiB body, a web page, an empty 200, text that is no profile.
# - Added by URL: SS, S (socks5 to microsocks), DEAD (a closed port) in the select group PROXY,
#   labelled "été" from content-disposition, with its usage and expiry.
# - Start: curl -x and --socks5-hostname through the mixed port fetch the origin's 10 MB byte
#   for byte through ss-server. The latency test of the proxies page: SS and S answer, DEAD is
#   not available. Picking S on the dashboard: one "changeProxy", one
#   "closeConnections", and the traffic goes through microsocks (its connection to the origin
#   in `ss -tnp`), and so it does after a restart. The traffic card holds the 10 MB; the
#   connections page lists a download with its chains ["S","PROXY"] and closing it there ends
#   the download. A rule DOMAIN,localhost,REJECT added on the rules page refuses that name at
#   once, without a restart, and only that name; a second rule listed above it lets the name
#   through until it is dragged below it, and the decoded config.yaml lists them in the new
#   order.
# - An override script applied on the scripts page puts its rule into config.yaml; saved as an
#   endless loop it is stopped at its limit while the window answers: a toast, config.yaml
#   unchanged.
# - A Base64 list of share links (ss://) by URL becomes a profile of its nodes; switching to it
#   while a download runs sends one "setupConfig", keeps that download whole, and the list's
#   node carries through ss-server; the proxies page then lists its node alone and the requests
#   list only what went since. A profile file through the add sheet's file dialog. A rule whose
#   target the running profile lacks is refused in its editor; with a rule naming S, which the
#   file's profile lacks, switching to it shows the core's refusal in a toast, and the proxy,
#   config.yaml and the rules stay as they were. Removing those two leaves the
#   proxy running. Removing the last profile stops the proxy and
#   leaves no file and no row. A chain proxy (microsocks with a password) enabled on its page
#   carries the traffic after S.
# No desktop is named, so the desktop's proxy setting is never touched.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool sqlite3 python3 ss-server microsocks curl ss
# The tee stands where the app looks for the core, beside a copy of the app, and records every
# action the app sends to the real core.
REAL_CORE="$(cd "$(dirname "$TESSIK")/../core" && pwd)/tessikCore"
[ -x "$REAL_CORE" ] || skip "no tessikCore beside $TESSIK"
mkdir -p "$WORK/bin"
cp "$TESSIK" "$WORK/bin/tessik"
# The override scripts' engine is a module the app loads from its own folder.
cp "$(dirname "$TESSIK")/libtessik_scripts.so" "$WORK/bin/"
cp "$HERE_APP/core_tee.py" "$WORK/bin/tessikCore"
chmod +x "$WORK/bin/tessikCore"
TESSIK="$WORK/bin/tessik"
export TESSIK_REAL_CORE="$REAL_CORE" TESSIK_TEE_LOG="$WORK/tee.jsonl"
: >"$TESSIK_TEE_LOG"
# actions METHOD: how many times the app has sent METHOD to the core so far.
actions() {
  python3 - "$TESSIK_TEE_LOG" "$1" <<'PY'
import json, sys
print(sum(1 for line in open(sys.argv[1]) if json.loads(line)["method"] == sys.argv[2]))
PY
}
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"
# A failure shows what the app said last.
fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$WORK"/app.err "$WORK"/restarted.err; do
    [ -e "$log" ] && { echo "--- $(basename "$log")" >&2; grep -v '^    #' "$log" | tail -n 25 >&2; }
  done
  exit 1
}

start_xvfb
start_atspi
# Signed in, with no profile of the service: the window opens on the home page.
signed_in

# The peers.
mkdir -p "$WORK/www"
head -c $((10 << 20)) /dev/urandom >"$WORK/www/big.bin"
head -c $((5 << 20)) /dev/urandom >"$WORK/www/mid.bin"
echo ok >"$WORK/www/small.txt"
start_peer origin http "$WORK/www"
ORIGIN=$PEER_PORT
# The same files sent at 500 KB/s by the server itself: a download to close while it runs.
start_peer slow_origin http "$WORK/www" 512000
SLOW_ORIGIN=$PEER_PORT
SS=$(free_port)
start_bg ss ss-server -s 127.0.0.1 -p "$SS" -k e2e-secret -m aes-128-gcm -v
S=$(free_port)
start_bg socks microsocks -i 127.0.0.1 -p "$S"
SOCKS_PID=$LAST_PID
CHAIN=$(free_port)
start_bg chain microsocks -i 127.0.0.1 -p "$CHAIN" -u e2e -P chain-secret
DEAD=$(free_port)
CLOSED=$(free_port)
PORT=$(free_port)
: >"$WORK/requests.log"
start_bg sub python3 "$HERE_APP/testdata/subscription_server.py" "$PORT" "$WORK/requests.log" \
  "$SS" "$S" "$DEAD" e2e-secret
wait_until "the subscription server" grep -q ready "$WORK/sub.out"
wait_until "ss-server listens" bash -c "exec 3<>/dev/tcp/127.0.0.1/$SS" 2>/dev/null
wait_until "microsocks listens" bash -c "exec 3<>/dev/tcp/127.0.0.1/$S" 2>/dev/null
wait_until "the chain's microsocks listens" bash -c "exec 3<>/dev/tcp/127.0.0.1/$CHAIN" 2>/dev/null
BASE="http://127.0.0.1:$PORT"
MIXED=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" "http://127.0.0.1:$ORIGIN/small.txt" <<'PY'
import json, sys
json.dump({"version": 1, "config": json.dumps({
    # The latency test asks the origin, the one server the nodes reach here.
    "appSettingProps": {"autoRun": False, "silentLaunch": False, "testUrl": sys.argv[3]},
    # On already: Start would turn it on first, and that change applies the profile again
    # while the first downloads run (no desktop is named, so nothing of the machine's changes).
    "networkProps": {"systemProxy": True},
    "windowProps": {"width": 900, "height": 640, "left": 0, "top": 0},
    "patchKorvexConfig": {"mixed-port": int(sys.argv[2])},
})}, open(sys.argv[1], "w"))
PY
ship_geo_data

# start_app NAME: the app, until its window takes the keyboard and the core is connected.
start_app() {
  start_bg "$1" "$TESSIK"
  APP=$LAST_PID
  wait_until "the window" has_window
  WID=$(app_window)
  wait_until "the window on screen" bash -c "xwininfo -id $WID | grep -q IsViewable"
  wait_until "the keyboard focus" xdotool windowfocus --sync "$WID"
  until_ok "the core" A has "Core status: Connected"
  wait_until "the subscription check" check_done "$WORK/$1.err"
}
stop_app() {
  kill -TERM "$APP"
  local rc=0
  wait "$APP" || rc=$?
  [ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
}
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
width_is() { xwininfo -id "$WID" | grep -q "Width: $1\$"; }
resize() {
  xdotool windowsize "$WID" "$1" 640
  wait_until "a window $1 wide" width_is "$1"
  # The layout follows the resize on the next passes of the event loop.
  until_ok "the layout at $1" A has "$2"
}
# both_widths NAME SHOWN: NAME_900 and NAME_500, SHOWN on screen at each width.
both_widths() {
  shot "$1_900"
  resize 500 "$2"
  shot "$1_500"
  resize 900 "$2"
}
profile_files() { find "$APPHOME/profiles" -name '*.yaml' 2>/dev/null | wc -l; }
profile_rows() { sqlite3 "$APPHOME/database.sqlite" 'SELECT COUNT(*) FROM profiles' 2>/dev/null || echo 0; }
requests() { wc -l <"$WORK/requests.log" 2>/dev/null || echo 0; }
download_done() { A has error && A enabled Download; }

start_app app
A click Profiles
until_ok "the profiles" A has "Import from URL"
A click "Import from URL"
until_ok "the add sheet" A has URL
# try URL: types URL into the add sheet's field and downloads; the sheet must say why and
# leave no row and no file.
try() {
  local asked=$(requests)
  A click URL text
  xdotool key --window "$WID" ctrl+a BackSpace
  [ -n "$1" ] && xdotool type --delay 2 "$1"
  A click Download
  case "$1" in
    "$BASE"/*) until_ok "the request for $1" test "$(requests)" -gt "$asked" ;;
  esac
  until_ok "the message for '$1'" download_done
  echo "'$1': $(A text error)"
  [ "$(profile_files)" = 0 ] || fail "'$1' left a file"
  [ "$(profile_rows)" = 0 ] || fail "'$1' left a row"
}
for url in "" abc ftp://x "$BASE/missing" "http://127.0.0.1:$CLOSED/sub" "$BASE/big" \
  "$BASE/page" "$BASE/empty" "$BASE/notprofile"; do
  try "$url"
done
shot e2e_bad_input_900

# The subscription.
A click URL text
xdotool key --window "$WID" ctrl+a BackSpace
xdotool type --delay 2 "$BASE/sub"
A click Download
until_ok "the profile card" A has "été"
# Read whole: grep -q would leave the lister writing into a closed pipe.
shown() { A names | grep -F "$1" >/dev/null; }
usage_shown() { shown "Expiration time 2030-01-01"; }
until_ok "its usage and expiry" usage_shown
[ "$(profile_files)" = 1 ] || fail "expected one profile file, found $(profile_files)"
wait_until "the profile row" test "$(profile_rows)" = 1
xdotool key --window "$WID" Escape
gone() { ! A has "$1"; }
until_ok "the add sheet closed" gone URL
xdotool key --window "$WID" Escape
until_ok "the dashboard's profile" A has "été"

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$MIXED") 2>/dev/null; }
port_closed() { ! port_open; }
click() {
  until_ok "$1 takes input" A enabled "$1"
  A click "$1"
}
fetch() {
  rm -f "$WORK/got.bin"
  curl -sS -m 60 --noproxy '' "$@" -o "$WORK/got.bin" "http://127.0.0.1:$ORIGIN/big.bin" &&
    cmp -s "$WORK/got.bin" "$WORK/www/big.bin"
}
click Start
wait_until "Start opens the mixed port" port_open
fetch -x "http://127.0.0.1:$MIXED" || fail "curl -x did not get the file byte for byte"
fetch --socks5-hostname "127.0.0.1:$MIXED" || fail "curl --socks5-hostname did not get the file"
grep -q "127.0.0.1:$ORIGIN" "$WORK/ss.err" "$WORK/ss.out" ||
  fail "ss-server did not carry the requests: $(tail -n 3 "$WORK/ss.err")"
both_widths e2e_started Stop

# S on the dashboard's node selection: the traffic leaves through microsocks.
through_socks() {
  curl -sS -m 60 --noproxy '' --limit-rate 2M -x "http://127.0.0.1:$MIXED" -o /dev/null \
    "http://127.0.0.1:$ORIGIN/big.bin" &
  local curl_pid=$! seen=1
  for _ in $(seq 1 100); do
    if ss -tnpH "dport = :$ORIGIN" | grep -q "pid=$SOCKS_PID,"; then
      seen=0
      break
    fi
    sleep 0.05
  done
  kill "$curl_pid" 2>/dev/null || true
  wait "$curl_pid" 2>/dev/null || true
  return $seen
}
# The node list names itself by its current node on this desktop's accessibility bus.
until_ok "the PROXY group on the dashboard" A has SS "combo box"
changes_before=$(actions changeProxy) closes_before=$(actions closeConnections)
A click SS "combo box"
until_ok "the node list" A has S "list item"
A click S "list item"
until_ok "S chosen" shown "combo box: 'S'"
until_ok "the traffic through microsocks" through_socks
# One pick: one "changeProxy" and one "closeConnections", once the pick has settled.
picked_once() {
  [ "$(actions changeProxy)" = $((changes_before + 1)) ] &&
    [ "$(actions closeConnections)" = $((closes_before + 1)) ]
}
wait_until "one changeProxy and one closeConnections for the pick" picked_once
holds_download() { [ "$(down_mb)" -ge 10 ]; }
until_ok "the traffic card holds the 10 MB" holds_download
# The proxies page's latency test: SS and S answer in so many ms, DEAD is not available.
A click Settings
until_ok "the tools page" A has Proxies
A click Proxies
until_ok "the proxies page" A has PROXY "page tab"
A click PROXY "page tab"
# The GLOBAL group lists DIRECT; PROXY does not.
proxy_group_shown() { ! A has DIRECT "list item"; }
until_ok "the PROXY group's page" proxy_group_shown
A click "Latency test"
delay_of() { A description "$1" "list item" 2>/dev/null; }
delays_shown() {
  delay_of SS | grep -q ' [0-9]* ms$' && delay_of S | grep -q ' [0-9]* ms$' &&
    delay_of DEAD | grep -q ' Not available$'
}
end=$((SECONDS + 60))
until delays_shown; do
  [ "$SECONDS" -lt "$end" ] ||
    fail "the latency test showed SS '$(delay_of SS)', S '$(delay_of S)', DEAD '$(delay_of DEAD)'"
  sleep 0.2
done
echo "latency: SS '$(delay_of SS)', S '$(delay_of S)', DEAD '$(delay_of DEAD)'"
shot e2e_latency_900
xdotool key --window "$WID" Escape
until_ok "back on the dashboard" gone "Latency test"
picked_once || fail "the pick sent $(($(actions changeProxy) - changes_before)) changeProxy and $(($(actions closeConnections) - closes_before)) closeConnections"
shot e2e_picked_s_900

# The traffic card opens the connections: a slow download is listed with its chains, and
# closing it ends the download.
curl -sS -m 60 --noproxy '' --socks5-hostname "127.0.0.1:$MIXED" \
  -o "$WORK/slow.bin" "http://127.0.0.1:$SLOW_ORIGIN/big.bin" 2>/dev/null &
SLOW=$!
A click "Traffic usage"
until_ok "the connection with its chains" shown "'S → PROXY'"
# The download's row by its host: the app's own requests to the panel go through the proxy too,
# and their kept-alive connection can be listed with the same chains.
ROW="tcp 127.0.0.1:$SLOW_ORIGIN"
until_ok "the download's row" A has "$ROW"
both_widths e2e_connections "$ROW"
A click "$ROW"
until_ok "the connection's row selected" A selected "$ROW"
A click Delete "push button"
slow_gone() { ! kill -0 "$SLOW" 2>/dev/null; }
wait_for 15 slow_gone || fail "closing the connection did not end the download"
rc=0
wait "$SLOW" || rc=$?
[ "$rc" -ne 0 ] && [ "$(stat -c %s "$WORK/slow.bin")" -lt $((10 << 20)) ] ||
  fail "the closed download went on to the end (curl $rc)"
xdotool key --window "$WID" Escape
until_ok "the download's row gone" gone "$ROW"

# A rule of the user's own, DOMAIN,localhost,REJECT, through the rules page and its editor. It
# acts at once on the running proxy: a fetch of that name, which went through before, is
# refused through the port; the others still pass. A second rule, DOMAIN,localhost,DIRECT,
# listed first, lets the name through again; dragged below the first, it no longer does.
by_name() {
  curl -fsS -m 10 --noproxy '' -x "http://127.0.0.1:$MIXED" -o /dev/null \
    "http://localhost:$ORIGIN/big.bin" 2>/dev/null
}
by_name || fail "a fetch of localhost did not go through the port before the rule"
open_rules() {
  A click Settings
  until_ok "the tools page" A has "Advanced configuration"
  A click "Advanced configuration"
  until_ok "the advanced configuration page" A has "Added rules"
  A click "Added rules"
  until_ok "the rules page" A has "Add rule"
}
open_rules
# edit_rule TARGET DOMAIN: the rule editor opened by "Add rule", DOMAIN,DOMAIN,TARGET typed in
# and OK pressed.
edit_rule() {
  A click "Add rule"
  until_ok "the rule editor" A has Content text
  A click Content text
  xdotool type --delay 2 "$2"
  A click "Rule target" text
  xdotool key ctrl+a BackSpace
  xdotool type --delay 2 "$1"
  A click OK "push button"
}
# add_rule TARGET [DOMAIN]: DOMAIN,DOMAIN,TARGET added on the rules page (localhost by default).
add_rule() {
  local domain=${2:-localhost}
  edit_rule "$1" "$domain"
  until_ok "the rule listed" A has "DOMAIN,$domain,$1"
}
refused() { ! by_name; }
add_rule REJECT
until_ok "the rule in force without a restart" refused
fetch -x "http://127.0.0.1:$MIXED" || fail "the rule stopped another fetch"
add_rule DIRECT
until_ok "the rule listed first in force" by_name
# Dragged by the mouse onto the row below it.
read -r dx dy < <(A where "DOMAIN,localhost,DIRECT" "list item")
read -r rx ry < <(A where "DOMAIN,localhost,REJECT" "list item")
xdotool mousemove "$dx" "$dy" mousedown 1
for step in 1 2 3 4 5 6 7 8; do
  xdotool mousemove "$dx" $((dy + (ry - dy + 12) * step / 8))
done
xdotool mouseup 1
below() {
  read -r _ d < <(A where "DOMAIN,localhost,DIRECT" "list item")
  read -r _ r < <(A where "DOMAIN,localhost,REJECT" "list item")
  [ "$d" -gt "$r" ]
}
until_ok "the rules reordered" below
until_ok "the reordered rules in force" refused
decoded_config() { python3 "$HERE_APP/testdata/config_file.py" "$APPHOME/config.yaml"; }
# The rules as config.yaml lists them: REJECT first, then DIRECT, then the profile's own.
reordered_in_config() {
  decoded_config | grep -o 'DOMAIN,localhost,[A-Z]*\|MATCH,PROXY' | paste -sd' ' |
    grep -qx 'DOMAIN,localhost,REJECT DOMAIN,localhost,DIRECT MATCH,PROXY'
}
wait_until "the reordered rules in config.yaml" reordered_in_config
shot e2e_rules_900

# An override script on the scripts page, applied to the current profile: its rule is in the
# decoded config.yaml. Saved again as an endless loop, it is stopped at its limit: a toast says
# so, config.yaml keeps every byte, and the window answers all the while (the editor closes at
# once). "none" gives the profile its own configuration back.
xdotool key --window "$WID" Escape
until_ok "the advanced configuration page" A has Script
A click Script
until_ok "the scripts page" A has "Apply to subscription" "push button"
A click Add "push button"
until_ok "the name dialog" A has Name text
A click Name text
xdotool type --delay 2 e2e-script
A click Submit "push button"
until_ok "the script editor" A has Script text
# edit_script TEXT: the editor's text replaced by TEXT, then saved; the editor closes. A toast
# lies over the sheet's buttons at the top right for its 3 s: Save is pressed once it has gone,
# as a user would (a press meanwhile lands on the toast).
no_toast() { ! A has toast; }
edit_script() {
  A click Script text
  xdotool key --window "$WID" ctrl+a BackSpace
  xdotool type --delay 2 "$1"
  until_ok "the toast over the sheet's buttons gone" no_toast
  A click Save "push button"
  until_ok "the script editor closed" editor_closed
}
editor_closed() { ! A has Script text; }
edit_script 'const main = (config) => { config.rules = ["DOMAIN-SUFFIX,script.test,REJECT"].concat(config.rules); return config; };'
until_ok "the script listed" A has "○ e2e-script"
A click "○ e2e-script"
A click "Apply to subscription" "push button"
until_ok "the script in use" A has "● e2e-script"
script_rule_in_config() { decoded_config | grep -F -- "DOMAIN-SUFFIX,script.test,REJECT" >/dev/null; }
wait_until "the script's rule in config.yaml" script_rule_in_config
before=$(sha256sum <"$APPHOME/config.yaml")
A click "● e2e-script"
A click Edit "push button"
until_ok "the script editor" A has Script text
setups() { grep -c 'setup ===>' "$WORK/app.err"; }
setups_before=$(setups)
edit_script 'const main = (config) => { while (true) {} };'
stopped_toast() { A text toast 2>/dev/null | grep -F "was stopped" >/dev/null; }
script_stopped() { grep -q 'override script ran longer than 20 s and was stopped' "$WORK/app.err"; }
# The script runs up to its limit, 20 s, on a thread of its own: meanwhile the window answers
# every look (a window held by the script would answer only once it was stopped).
setup_started() { [ "$(setups)" -gt "$setups_before" ]; }
wait_until "the setup with the endless script" setup_started
for _ in 1 2 3 4 5; do
  A has "● e2e-script" || fail "the scripts page went away while the script ran"
done
script_stopped && fail "the window did not answer while the endless script ran"
until_ok "the toast of the stopped script" stopped_toast
[ "$(sha256sum <"$APPHOME/config.yaml")" = "$before" ] || fail "the endless script changed config.yaml"
script_rule_in_config || fail "config.yaml lost the script's rule"
shot e2e_script_stopped_900
A click "● e2e-script"
A click none "push button"
until_ok "the script out of use" A has "○ e2e-script"
no_script_rule() { ! script_rule_in_config; }
wait_until "the profile's own configuration again" no_script_rule
until_ok "the added rules in force again" refused
until_ok "the toast over the sheets' buttons gone" no_toast
for _ in 1 2 3; do xdotool key --window "$WID" Escape; done
until_ok "back on the dashboard" A has Stop

# A subscription that is a Base64 list of share links becomes a profile of its nodes under one
# selector. Switching to it while a download runs through the first profile: the download goes
# on to its last byte, a new fetch goes through the list's node to ss-server, and the first
# profile's rules no longer hold. Switching back restores S; the list's profile is removed.
A click Profiles
until_ok "the profiles" A has "Import from URL"
A click "Import from URL"
until_ok "the add sheet" A has URL
A click URL text
xdotool key --window "$WID" ctrl+a BackSpace
xdotool type --delay 2 "$BASE/links"
A click Download
until_ok "the list's profile" A has links
[ "$(profile_files)" = 2 ] || fail "expected two profile files, found $(profile_files)"
# The sheet closes with the profile it added.
until_ok "the add sheet closed" gone URL
curl -sS -m 60 --noproxy '' --socks5-hostname "127.0.0.1:$MIXED" \
  -o "$WORK/mid.bin" "http://127.0.0.1:$SLOW_ORIGIN/mid.bin" &
MID=$!
mid_started() { [ -s "$WORK/mid.bin" ]; }
wait_until "the download through the first profile" mid_started
ss_carried() { cat "$WORK/ss.err" "$WORK/ss.out" 2>/dev/null | grep -c "127.0.0.1:$ORIGIN"; }
carried_before=$(ss_carried)
core_setups_before=$(actions setupConfig)
A click links
if ! kill -0 "$MID" 2>/dev/null; then
  rc=0
  wait "$MID" || rc=$?
  fail "the download ended before the switch (curl $rc, $(stat -c %s "$WORK/mid.bin") bytes)"
fi
xdotool key --window "$WID" Escape
until_ok "the list's node on the dashboard" A has LINK-SS "combo box"
switched_once() { [ "$(actions setupConfig)" = $((core_setups_before + 1)) ]; }
wait_until "one setupConfig for the switch" switched_once
rc=0
wait "$MID" || rc=$?
[ "$rc" = 0 ] || fail "the switch broke the running download (curl $rc)"
cmp -s "$WORK/mid.bin" "$WORK/www/mid.bin" || fail "the running download lost bytes"
fetch -x "http://127.0.0.1:$MIXED" || fail "the list's node did not carry the file"
ss_took_it() { [ "$(ss_carried)" -gt "$carried_before" ]; }
wait_until "ss-server carrying the list's node" ss_took_it
refused || fail "the global rules did not follow the switch"
switched_once || fail "the switch sent $(($(actions setupConfig) - core_setups_before)) setupConfig"
shot e2e_links_profile_900
# The lists emptied with the first profile and filled from the new one: the proxies page lists
# the list's node alone; the requests list holds only what went since, through the list's node.
A click Settings
until_ok "the tools page" A has Proxies
A click Proxies
until_ok "the proxies page" A has PROXY "page tab"
A click PROXY "page tab"
until_ok "the list's node on the proxies page" A has LINK-SS "list item"
for node in SS S DEAD; do
  A has "$node" "list item" && fail "the proxies page still lists $node after the switch"
done
xdotool key --window "$WID" Escape
until_ok "back on the dashboard" gone "Latency test"
A click "Traffic usage"
until_ok "the connections page" A has Requests "page tab"
A click Requests "page tab"
# requests_to PORT CHAINS: a listed request to the origin on PORT with those chains (a row's
# cells come in turn on the accessibility bus: the host, then the chains).
requests_to() {
  A names | python3 -c '
import sys
cells = [l.split(": ", 1)[1].strip() for l in sys.stdin if ": " in l]
want = ("%r" % ("tcp 127.0.0.1:" + sys.argv[1]), "%r" % sys.argv[2])
sys.exit(0 if any(tuple(cells[i:i + 2]) == want for i in range(len(cells) - 1)) else 1)
' "$1" "$2"
}
until_ok "the request through the list's node" requests_to "$ORIGIN" "LINK-SS → PROXY"
# The fetches through S before the switch were all listed long before it.
requests_to "$ORIGIN" "S → PROXY" && fail "the requests through the first profile are still listed"
shot e2e_requests_after_switch_900
xdotool key --window "$WID" Escape
until_ok "back on the dashboard" A has LINK-SS "combo box"
A click Profiles
until_ok "the profiles" A has links
A click "été"
xdotool key --window "$WID" Escape
until_ok "S back with its profile" shown "combo box: 'S'"
until_ok "the traffic through microsocks again" through_socks
# A profile file through the add sheet's file dialog: listed as "imported", with its file.
cat >"$WORK/imported.yaml" <<YAML
proxies:
  - {name: FILE-S, type: socks5, server: 127.0.0.1, port: $S}
proxy-groups:
  - {name: PROXY, type: select, proxies: [FILE-S]}
rules:
  - MATCH,PROXY
YAML
A click Profiles
until_ok "the profiles" A has links
A click "Import from URL"
until_ok "the add sheet" A has "Import from file"
A click "Import from file"
until_ok "the file dialog" A has Open "push button"
xdotool type --delay 2 "$WORK/imported.yaml"
xdotool key Return
until_ok "the imported profile" A has imported
[ "$(profile_files)" = 3 ] || fail "expected three profile files, found $(profile_files)"
until_ok "the add sheet closed" gone URL
# A rule of the user's naming S, which the imported profile does not have. Switching to that
# profile, the core refuses its rules in its own words and keeps running the first profile: the
# toast gives the core's reason, config.yaml keeps every byte, the traffic still goes through
# S, and the rules page still lists every rule.
# to_dashboard N: back from a page N levels above the dashboard, once no toast lies over it.
to_dashboard() {
  until_ok "the toasts gone" no_toast
  for _ in $(seq 1 "$1"); do xdotool key --window "$WID" Escape; done
  until_ok "back on the dashboard" A has Stop
}
all_rules() {
  A names | grep -o "'DOMAIN,[a-z.]*,[A-Z]*'" | paste -sd' '
}
to_dashboard 1
open_rules
# A target that names nothing of the running profile is refused in the editor: the reason, the
# editor still open, no row.
rules_before=$(all_rules)
edit_rule NOPE missing.test
nope_refused() { A names | grep -F "No proxy: NOPE" >/dev/null; }
until_ok "the editor's refusal" nope_refused
A has "Rule target" text || fail "the refused rule closed the editor"
A click Cancel "push button"
until_ok "the rule editor closed" gone "Rule target"
[ "$(all_rules)" = "$rules_before" ] || fail "the refused rule changed the rules: '$(all_rules)'"
until_ok "the toast over the page's actions gone" no_toast
add_rule S missing.test
rules_before=$(all_rules)
missing_rule_in_config() { decoded_config | grep -F -- "DOMAIN,missing.test,S" >/dev/null; }
wait_until "the rule naming S in config.yaml" missing_rule_in_config
to_dashboard 3
before=$(sha256sum <"$APPHOME/config.yaml")
A click Profiles
until_ok "the profiles" A has imported
A click imported
refusal() { A text toast 2>/dev/null | grep -F "[DOMAIN,missing.test,S] error: proxy [S] not found"; }
until_ok "the core's refusal in a toast" refusal >/dev/null
echo "the refused switch: '$(refusal)'"
shot e2e_rule_missing_proxy_900
[ "$(sha256sum <"$APPHOME/config.yaml")" = "$before" ] ||
  fail "the refused rules changed config.yaml"
until_ok "the traffic through S after the refusal" through_socks
to_dashboard 1
open_rules
[ "$(all_rules)" = "$rules_before" ] ||
  fail "the rules page lists '$(all_rules)' after the refusal, not '$rules_before'"
to_dashboard 3
A click Profiles
until_ok "the profiles" A has imported
A click "été"
until_ok "the toasts gone" no_toast
xdotool key --window "$WID" Escape
until_ok "S back with its profile" shown "combo box: 'S'"
A click Profiles
until_ok "the profiles" A has imported
# The newest card's Remove comes last: the imported profile, then the list's.
for label in imported links; do
  A click Remove "push button"
  until_ok "the question" A has Confirm "push button"
  A click Confirm "push button"
  until_ok "$label gone" gone "$label"
done
[ "$(profile_files)" = 1 ] || fail "removing the other profiles left $(profile_files) files"
port_open || fail "removing another profile stopped the proxy"
xdotool key --window "$WID" Escape
until_ok "back on the dashboard" A has Stop
stop_app

# The choice is kept after a restart.
start_app restarted
until_ok "S still chosen" shown "combo box: 'S'"
click Start
wait_until "Start opens the mixed port" port_open
until_ok "the traffic through microsocks after the restart" through_socks

# A chain proxy (a second microsocks, with a password) added and enabled on its page: after the
# node S it carries the fetch to the origin, byte for byte.
A click "Chain proxy"
until_ok "the chain proxy page" A has Add "push button"
A click Add "push button"
until_ok "the chain proxy editor" A has "Server address" text
A click "Server address" text
xdotool type --delay 2 127.0.0.1
A click Port text
xdotool key ctrl+a BackSpace
xdotool type --delay 2 "$CHAIN"
A click Username text
xdotool type --delay 2 e2e
# The password's field is below the editor's fold: the keyboard goes on to it.
xdotool key Tab
xdotool type --delay 2 chain-secret
A click Save "push button"
until_ok "the chain proxy listed" A has Enable "push button"
A click Enable "push button"
until_ok "the chain proxy in use" A has Disable "push button"
shot e2e_chain_proxy_900
wait_until "Start opens the mixed port again" port_open
fetch -x "http://127.0.0.1:$MIXED" || fail "the chain proxy did not carry the file byte for byte"
# microsocks logs each connection it makes; it takes only clients with the password.
chain_carried() { grep -q "connected to 127.0.0.1:$ORIGIN" "$WORK/chain.err"; }
wait_until "the chain proxy's connection to the origin" chain_carried
A click Cancel "push button"
until_ok "the chain proxy page closed" gone Disable

# Removing the last profile stops the proxy: the port closes, the file and the row go.
A click Profiles
until_ok "the profiles" A has Remove "push button"
A click Remove "push button"
until_ok "the question" A has Confirm "push button"
A click Confirm "push button"
wait_until "the proxy stopped with the last profile" port_closed
no_profile() { [ "$(profile_files)" = 0 ] && [ "$(profile_rows)" = 0 ]; }
wait_until "the profile's file and row gone" no_profile
shot e2e_no_profile_900
stop_app
echo PASS
