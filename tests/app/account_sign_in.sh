#!/usr/bin/env bash
# From first start to connected, as a new user meets it, on a real X server with the real core:
# a fresh HOME opens on the sign-in page (photographed at 601 and 600 pixels wide); the e-mail
# and password are typed and Login clicked; the stand-in panel sees the login, the currency
# read and the subscription request, and the service's profile is fetched with the
# subscription user agent; home appears, the database holds profile 999999 with that address,
# and Start connects: curl through the mixed port gets the origin's file byte for byte through
# ss-server (the profile's one node). The next start goes home at once on the stored token;
# with the token removed from the keyring it opens on the sign-in page again. The keyring is
# gnome-keyring in a private D-Bus session; controls are found over AT-SPI, clicked and typed
# by xdotool. No desktop is named, so the desktop's proxy setting is never touched.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool ss-server curl ss sqlite3 python3
PY=/usr/bin/python3
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"

start_xvfb
start_atspi
start_keyring

# The origin, the node, the panel.
mkdir -p "$WORK/www"
head -c $((2 << 20)) /dev/urandom >"$WORK/www/file.bin"
# Larger than every socket buffer on the way, so that a slow reader keeps the origin's
# connection open: 2 MiB fit into them at once and the connection could close before a look.
head -c $((48 << 20)) /dev/zero >"$WORK/www/hold.bin"
start_peer origin http "$WORK/www"
ORIGIN=$PEER_PORT
SS=$(free_port)
start_bg ss ss-server -s 127.0.0.1 -p "$SS" -k road-secret -m aes-128-gcm -v
SS_PID=$LAST_PID
wait_until "ss-server listens" bash -c "exec 3<>/dev/tcp/127.0.0.1/$SS" 2>/dev/null
start_bg standin python3 "$HERE_APP/../panel/standin.py"
PANEL="http://127.0.0.1:$(first_line "$WORK/standin.out")"
python3 - "$PANEL" "$SS" >"$WORK/routes.json" <<'PY'
import json, sys
panel, ss = sys.argv[1], int(sys.argv[2])
config = {"host_source": "x", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [panel], "Carousel": [], "Store": 1}
profile = ("proxies:\n  - {name: SS, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm,"
           " password: road-secret}\nrules:\n  - MATCH,SS\n" % ss)
ok = lambda data: {"json": {"data": data}}
print(json.dumps({
    "GET /cfg": {"text": json.dumps(config)},
    "GET /api/v1/guest/comm/config": ok({}),
    "POST /api/v1/passport/auth/login": ok({"auth_data": "Bearer road-token", "token": "t"}),
    "GET /api/v1/user/comm/config": ok({"currency_symbol": "$"}),
    "GET /api/v1/user/info": ok({"email": "road@example.test"}),
    "GET /api/v1/user/getSubscribe": ok({"plan_id": 1, "plan": {"id": 1, "name": "Road"},
                                         "expired_at": None, "u": 0, "d": 0,
                                         "transfer_enable": 1 << 30,
                                         "subscribe_url": panel + "/sub/road"}),
    "GET /sub/road": {"text": profile},
}))
PY
curl -sS -X POST --data-binary "@$WORK/routes.json" "$PANEL/__standin/routes" >/dev/null
export TESSIK_PANEL_CONFIG_SOURCES="$PANEL/cfg"
log() { curl -sS "$PANEL/__standin/log"; }

MIXED=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
json.dump({"version": 1, "config": json.dumps({
    "appSettingProps": {"autoRun": False, "silentLaunch": False},
    "networkProps": {"systemProxy": False},
    "windowProps": {"width": 750, "height": 640, "left": 40, "top": 40},
    "patchKorvexConfig": {"mixed-port": port},
})}, open(path, "w"))
PY
ship_geo_data

open_app() {
  start_bg "$1" "$TESSIK"
  APP=$LAST_PID
  wait_until "the window" has_window
  WID=$(app_window)
  viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
  wait_until "the window on screen" viewable
  focused() { xdotool windowfocus --sync "$WID" 2>/dev/null; }
  wait_until "the keyboard focus" focused
}
close_app() {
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
  until_ok "the layout at $1" A has "$2"
}

# First start: the sign-in page, in both layouts.
open_app app1
until_ok "the sign-in page" A has "Register account"
resize 601 "Register account"
shot sign_in_601
resize 600 "Register account"
shot sign_in_600
resize 750 "Register account"

# The toolbar's language picker: 日本語 re-texts the page at once; then every language.
catalogue() { awk -F '\t' -v k="$2" '$1 == k {print $2; exit}' "$HERE_APP/../../app/l10n/catalogues/$1.tsv"; }
current=en
order=(system en ja ko ru vi zh_CN zh_TW)
visible_windows() { xdotool search --onlyvisible --class tessik 2>/dev/null | sort; }
# choose LOCALE: the picker's menu opened with a click, the item chosen with the keyboard (the
# menu lists Default and then the seven languages).
choose() {
  local before i index
  for i in "${!order[@]}"; do [ "${order[$i]}" = "$1" ] && index=$i; done
  before=$(visible_windows)
  A click "$(catalogue "$current" language)" "push button"
  menu_shown() { [ -n "$(comm -13 <(echo "$before") <(visible_windows))" ]; }
  wait_until "the language menu" menu_shown
  for ((i = 0; i <= index; i++)); do xdotool key Down; done
  xdotool key Return
  current=$1
  [ "$1" = system ] && current=en
  until_ok "the sign-in page in $1" A has "$(catalogue "$current" registerAccount)"
}
choose ja
shot sign_in_ja
for locale in en ko ru vi zh_CN zh_TW; do
  choose "$locale"
  shot "sign_in_$locale"
done
choose system

# The theme picker: Dark adds its dot at once; the colour dialog's grid at 601 and 600 pixels.
theme_menu() {
  local before i
  before=$(visible_windows)
  A click "Theme mode" "push button"
  menu_shown() { [ -n "$(comm -13 <(echo "$before") <(visible_windows))" ]; }
  wait_until "the theme menu" menu_shown
  # Auto, Light, Dark, Pure black mode, Theme color, Color schemes (dividers are skipped).
  for ((i = 0; i < $1; i++)); do xdotool key Down; done
  xdotool key Return
}
theme_menu 3
until_ok "the dark page" A has "Register account"
shot sign_in_dark
for width in 601 600; do
  resize "$width" "Register account"
  before_dialog=$(visible_windows)
  theme_menu 5
  dialog_shown() { [ -n "$(comm -13 <(echo "$before_dialog") <(visible_windows))" ]; }
  wait_until "the colour dialog at $width" dialog_shown
  DIALOG=$(comm -13 <(echo "$before_dialog") <(visible_windows) | head -n 1)
  python3 "$HERE_APP/screen.py" shot "$SHOTS/colours_$width.png" "$DIALOG" ||
    fail "the colour dialog at $width is blank"
  A click Cancel "push button"
  dialog_gone() { ! visible_windows | grep -qx "$DIALOG"; }
  wait_until "the colour dialog closed" dialog_gone
done
resize 750 "Register account"
theme_menu 1
A click Email text
xdotool type --delay 20 "road@example.test"
A click Password "password text"
xdotool type --delay 20 "road-password"
A click Login "push button"
until_ok "home" A has Start
shot home
requests() { log | python3 -c 'import json,sys; [print(e["method"], e["path"]) for e in json.load(sys.stdin)]'; }
fetched() { requests | grep -q "GET /sub/road"; }
wait_until "the service's profile fetched" fetched
order=$(requests | grep -E "passport/auth/login|user/comm/config|user/getSubscribe|/sub/road" | awk '!seen[$0]++')
expected=$'POST /api/v1/passport/auth/login\nGET /api/v1/user/comm/config\nGET /api/v1/user/getSubscribe\nGET /sub/road'
[ "$order" = "$expected" ] || fail "the panel saw: $order"
log | python3 -c '
import json, sys
entries = json.load(sys.stdin)
login = next(e for e in entries if e["path"] == "/api/v1/passport/auth/login")
assert login["body"] == {"email": "road@example.test", "password": "road-password"}, login["body"]
sub = next(e for e in entries if e["path"] == "/sub/road")
ua = {k.lower(): v for k, v in sub["headers"].items()}["user-agent"]
# The subscription user agent: the app version in it.
assert ua.startswith("Ostrel/v") and ua.endswith(" quillor Platform/windows"), ua
' || fail "the login or the profile request was not as sent"
service_row() { sqlite3 "$APPHOME/database.sqlite" "SELECT url FROM profiles WHERE id = 999999" 2>/dev/null; }
stored() { [ "$(service_row)" = "$PANEL/sub/road" ]; }
wait_until "profile 999999 in the database" stored
grep -q "road-password\|road-token" "$APPHOME/preferences.json" && fail "a secret is in the preferences file"

# Start: through the mixed port to the origin, ss-server holding the origin connection.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$MIXED") 2>/dev/null; }
until_ok "the check's overlay gone" bash -c "! '$PY' '$HERE_APP/atspi.py' has 'Getting line...'"
A click Start
wait_until "Start opens the mixed port" port_open
curl -sS -m 30 --noproxy '' -x "http://127.0.0.1:$MIXED" -o "$WORK/got.bin" \
  "http://127.0.0.1:$ORIGIN/file.bin" || fail "curl through the mixed port failed"
cmp -s "$WORK/got.bin" "$WORK/www/file.bin" || fail "the file arrived changed"
held() {
  curl -sS -m 30 --noproxy '' -x "http://127.0.0.1:$MIXED" --limit-rate 200k -o /dev/null \
    "http://127.0.0.1:$ORIGIN/hold.bin" &
  local c=$!
  # Bounded by the clock, not by tries: on a loaded machine each look takes its time too.
  local ok=1 end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    ss -tnpH "dport = :$ORIGIN" | grep -q "pid=$SS_PID," && { ok=0; break; }
    sleep 0.1
  done
  kill "$c" 2>/dev/null || true
  wait "$c" 2>/dev/null || true
  return $ok
}
held || fail "ss-server did not hold the origin connection"
close_app

# Next start: the stored token goes home at once.
open_app app2
until_ok "home at once" A has Start
close_app
# The token removed from the keyring: the sign-in page, the e-mail and password kept.
secret-tool clear user auth_token server tessik 2>/dev/null || true
open_app app3
until_ok "the sign-in page again" A has "Register account"
shot sign_in_remembered
close_app
echo PASS
