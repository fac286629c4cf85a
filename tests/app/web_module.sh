#!/usr/bin/env bash
# The web pages on their module, as a user meets them on a real X server: the app starts and
# shows its first frame without the web engine in the process (no libQt6WebEngine and no web
# module in /proc/<pid>/maps); the account centre's Online customer service row then loads the
# module and opens the chat (a stand-in Salesmartly page on loopback). The same app without
# the module beside it says so on the chat's sheet and keeps running. Photographed at 900
# pixels. Controls by accessible name over AT-SPI.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool python3 curl secret-tool
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"
MODULE="$(dirname "$TESSIK")/libtessik_web.so"
[ -f "$MODULE" ] || fail "no web module beside the app: $MODULE"

start_xvfb
start_atspi
signed_in
start_bg chat-site python3 "$HERE_APP/support_chat_sites.py"
SITE="http://127.0.0.1:$(first_line "$WORK/chat-site.out")"
PANEL=${TESSIK_PANEL_CONFIG_SOURCES%/cfg}
python3 - "$PANEL" "$SITE" >"$WORK/web-routes.json" <<'PY'
import json, sys
panel, site = sys.argv[1:3]
config = {"host_source": "", "Customer": "", "crisp": "salesmartly://" + site + "/salesmartly",
          "InviteLink": "", "UpdateUrl": "", "hosts": [panel], "Carousel": [], "Store": 1}
ok = lambda data: {"json": {"data": data}}
print(json.dumps({
    "GET /cfg": {"text": json.dumps(config)},
    "GET /api/v1/user/info": ok({"email": "john@example.com", "balance": 0,
                                 "commission_balance": 0}),
    "GET /api/v1/user/getStat": ok([0, 0, 0]),
}))
PY
curl -sS -X POST --data-binary "@$WORK/web-routes.json" "$PANEL/__standin/routes" >/dev/null \
  || fail "the stand-in panel took no routes"

# maps_has PID PATTERN: whether the process has a file matching PATTERN mapped.
maps_has() { grep -q "$2" "/proc/$1/maps"; }
site_saw_chat() { curl -sS "$SITE/__log" | python3 -c '
import json, sys
sys.exit(0 if any(e.get("kind") == "salesmartly" for e in json.load(sys.stdin)) else 1)'; }

# open_chat NAME APP: starts APP, checks its first frame has no web engine, opens the chat;
# sets APP_PID and WID.
open_chat() {
  start_bg "$1" "$2"
  APP_PID=$LAST_PID
  wait_until "the window" has_window
  WID=$(app_window)
  viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
  wait_until "the window on screen" viewable
  until_ok "the dashboard" A has Start
  ! maps_has "$APP_PID" libQt6WebEngine || fail "$1: the web engine loaded before a web page"
  ! maps_has "$APP_PID" libtessik_web || fail "$1: the web module loaded before a web page"
  wait_until "the subscription check" check_done "$WORK/$1.err"
  width_is() { xwininfo -id "$WID" | grep -q "Width: 900\$"; }
  xdotool windowsize "$WID" 900 640
  wait_until "a window 900 wide" width_is
  A click "My Profile"
  until_ok "the account" A has "john@example.com"
  until_ok "the Online customer service row" A has "Online customer service"
  ! maps_has "$APP_PID" libQt6WebEngine || fail "$1: the web engine loaded before a web page"
  A click "Online customer service"
}
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
stop_app() {
  kill -TERM "$APP_PID"
  local rc=0
  wait "$APP_PID" || rc=$?
  [ "$rc" -eq 0 ] || fail "$1 did not end cleanly ($rc)"
}

open_chat app "$TESSIK"
wait_for 60 site_saw_chat || {
  tail -n 20 "$WORK/app.err"
  fail "timed out waiting for: the chat page at the site"
}
maps_has "$APP_PID" libtessik_web || fail "the chat opened without the web module"
maps_has "$APP_PID" libQt6WebEngineCore || fail "the chat opened without the web engine"
! A has "Loading failed" || fail "the chat's sheet says the module failed"
shot web_module_chat
stop_app "the app with the chat open"

# The same program without the module beside it: a hard link elsewhere (the app looks for its
# module in its own folder), the core found through the build tree's layout.
mkdir -p "$WORK/bare/app"
ln "$TESSIK" "$WORK/bare/app/tessik" 2>/dev/null || cp "$TESSIK" "$WORK/bare/app/tessik"
core="$(dirname "$TESSIK")/../core"
[ -d "$core" ] && ln -s "$(cd "$core" && pwd)" "$WORK/bare/core"
open_chat bare "$WORK/bare/app/tessik"
until_ok "the missing module's message" A has "Loading failed"
A names >"$WORK/names.txt"
grep -q "libtessik_web.so" "$WORK/names.txt" || fail "the message does not name the module"
shot web_module_missing
maps_has "$APP_PID" libQt6WebEngine && fail "the web engine loaded without the module"
kill -0 "$APP_PID" || fail "the app ended without its module"
stop_app "the app without its module"
echo PASS
