#!/usr/bin/env bash
# The support chat as a user meets it on a real X server: the app starts and shows its first
# frame without the web engine (no libQt6WebEngine and no web module in /proc/<pid>/maps); the
# account centre's Online customer service row opens the chat (a stand-in Salesmartly page on
# loopback), whose web engine runs in the web host, a child process of the app, and shows in
# the app's sheet, while the app's own process still maps no engine. Closing the sheet ends
# the host and its engine processes; so does killing the app outright. Signed out, the sign-in
# page's customer-service button opens the same chat. The same app without the host beside it
# says so on the chat's sheet and keeps running. The Crisp chat keeps its "crisp:" links in
# the chat and hands no other scheme to the desktop. Photographed at 900 pixels. Controls by
# accessible name over AT-SPI.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool python3 curl secret-tool ps
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"
HOST="$(dirname "$TESSIK")/tessik_web_host"
[ -x "$HOST" ] || fail "no web host beside the app: $HOST"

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
chat_loads() { curl -sS "$SITE/__log" | python3 -c '
import json, sys
print(sum(1 for e in json.load(sys.stdin) if e.get("kind") == "salesmartly"))'; }
more_loads_than() { [ "$(chat_loads)" -gt "$1" ]; }
# host_of PID: the app's web host (a child of the app running the host program), if any.
host_of() {
  local pid
  for pid in $(ps -o pid= --ppid "$1"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$HOST")" ] && echo "$pid"
  done
  return 0
}
has_host() { [ -n "$(host_of "$APP_PID")" ]; }
# tree PID: the process and its descendants.
tree() {
  local pid
  echo "$1"
  for pid in $(ps -o pid= --ppid "$1"); do tree "$pid"; done
}
# host_window_shown: the host's window sits in the app's window and is on screen (the sheet
# shows it once the chat has loaded).
host_window_shown() {
  local w
  w=$(xwininfo -id "$WID" -tree | awk '/\("tessik_web_host"/ {print $1; exit}')
  [ -n "$w" ] && xwininfo -id "$w" | grep -q IsViewable
}
# pss_mb PID...: their Pss together, in MB (printed with SUPPORT_CHAT_PSS=1: the app's memory
# before the first chat and after it closed, a figure for the report, never a check).
pss_mb() {
  local p total=0 kb
  for p in "$@"; do
    kb=$(awk '/^Pss:/ {print $2; exit}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$((total / 1024)).$(((total % 1024) * 10 / 1024))"
}
all_gone() { local p; for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done; return 0; }

# start_app NAME APP: starts APP and waits for its window, 900 pixels wide; sets APP_PID, WID.
start_app() {
  start_bg "$1" "$2"
  APP_PID=$LAST_PID
  wait_until "the window" has_window
  WID=$(app_window)
  viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
  wait_until "the window on screen" viewable
  width_is() { xwininfo -id "$WID" | grep -q "Width: 900\$"; }
  xdotool windowsize "$WID" 900 640
  wait_until "a window 900 wide" width_is
}
# open_chat NAME APP: starts APP, checks its first frame has no web engine, opens the chat.
open_chat() {
  start_app "$1" "$2"
  until_ok "the dashboard" A has Start
  ! maps_has "$APP_PID" libQt6WebEngine || fail "$1: the web engine loaded before a chat"
  ! maps_has "$APP_PID" libtessik_web || fail "$1: the web module loaded before a chat"
  wait_until "the subscription check" check_done "$WORK/$1.err"
  A click "My Profile"
  until_ok "the account" A has "john@example.com"
  until_ok "the Online customer service row" A has "Online customer service"
  LOADS=$(chat_loads)
  PSS_BEFORE=$(pss_mb $(tree "$APP_PID"))
  A click "Online customer service"
}
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
stop_app() {
  kill -TERM "$APP_PID"
  local rc=0
  wait "$APP_PID" || rc=$?
  [ "$rc" -eq 0 ] || fail "$1 did not end cleanly ($rc)"
}
chat_shown() { [ "$(chat_loads)" -gt "$LOADS" ]; }

open_chat app "$TESSIK"
wait_for 60 chat_shown || { tail -n 20 "$WORK/app.err"; fail "timed out waiting for: the chat"; }
wait_until "the web host" has_host
HOST_PID=$(host_of "$APP_PID")
maps_has "$HOST_PID" libQt6WebEngineCore || fail "the web host runs without the web engine"
! maps_has "$APP_PID" libQt6WebEngine || fail "the chat loaded the web engine into the app"
! maps_has "$APP_PID" libtessik_web || fail "the chat loaded the web module into the app"
! A has "Loading failed" || fail "the chat's sheet says loading failed"
wait_until "the chat's window in the sheet" host_window_shown
# Typed into the chat as a user types: a click into its message box, the keys, Enter.
typed() { curl -sS "$SITE/__log" | python3 -c '
import json, sys
sys.exit(0 if any(json.loads(e.get("data", "null") or "null") == {"typed": "hello agent"}
                  for e in json.load(sys.stdin) if e.get("kind") == "message"
                  and e.get("data", "").startswith("{")) else 1)'; }
host_window=$(xwininfo -id "$WID" -tree | awk '/\("tessik_web_host"/ {print $1; exit}')
read -r hx hy hw hh < <(xwininfo -id "$host_window" | awk '
  /Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}
  END {print x, y, w, h}')
xdotool mousemove $((hx + hw / 2)) $((hy + hh * 3 / 4)) click 1
xdotool type --delay 30 "hello agent"
xdotool key Return
wait_until "the typed message at the chat" typed
shot support_chat_open
ENGINE=$(tree "$HOST_PID")
# Closing the sheet ends the host and every engine process under it.
A click Cancel
wait_until "the web host and its engine processes ended" all_gone $ENGINE
kill -0 "$APP_PID" || fail "the app ended with its chat"
[ -z "${SUPPORT_CHAT_PSS:-}" ] ||
  echo "Pss of the app: $PSS_BEFORE MB before the chat, $(pss_mb $(tree "$APP_PID")) MB after it closed"

# Opened again: a new host, which ends with the app even when the app is killed outright.
LOADS=$(chat_loads)
A click "Online customer service"
wait_for 60 chat_shown || fail "timed out waiting for: the chat opened again"
wait_until "the second web host" has_host
ENGINE=$(tree "$(host_of "$APP_PID")")
kill -KILL "$APP_PID"
wait "$APP_PID" 2>/dev/null || true
wait_until "the web host ended with the killed app" all_gone $ENGINE

# Signed out: the sign-in page's customer-service button opens the chat, without the user.
timeout 30 secret-tool clear user auth_token server tessik || fail "the token stayed stored"
start_app signed-out "$TESSIK"
until_ok "the sign-in page's customer-service button" A has "Online customer service"
LOADS=$(chat_loads)
A click "Online customer service"
wait_for 60 chat_shown || { tail -n 20 "$WORK/signed-out.err"; fail "timed out waiting for: the chat from the sign-in page"; }
until_ok "the sheet's title" A has "Online customer service"
wait_until "the web host" has_host
wait_until "the chat's window in the sheet" host_window_shown
shot support_chat_sign_in
ENGINE=$(tree "$(host_of "$APP_PID")")
stop_app "the app with the chat open"
wait_until "the web host ended with the app" all_gone $ENGINE

# The same program without the host beside it: a hard link elsewhere (the app looks for its
# host in its own folder), the core found through the build tree's layout.
printf 'Bearer signed-in' | timeout 30 secret-tool store --label=tessik user auth_token \
  server tessik type plaintext || fail "the token could not be stored"
mkdir -p "$WORK/bare/app"
ln "$TESSIK" "$WORK/bare/app/tessik" 2>/dev/null || cp "$TESSIK" "$WORK/bare/app/tessik"
core="$(dirname "$TESSIK")/../core"
[ -d "$core" ] && ln -s "$(cd "$core" && pwd)" "$WORK/bare/core"
open_chat bare "$WORK/bare/app/tessik"
until_ok "the missing host's message" A has "Loading failed: $WORK/bare/app/tessik_web_host: no such file"
shot support_chat_no_host
maps_has "$APP_PID" libQt6WebEngine && fail "the web engine loaded without the host"
kill -0 "$APP_PID" || fail "the app ended without its host"
stop_app "the app without its host"

# The Crisp chat's links: its "crisp:" link keeps the chat where it is; a link of another
# scheme in a frame of the chat goes to the app, which hands only web and mail addresses to
# the desktop: its opener (a recorder here) sees the mail link alone. The chat's console lines
# (their logging category on) say what was kept and what refused.
curl -sS -X POST --data '{"crisp_links": true}' "$SITE/__mode" >/dev/null || fail "the site's mode"
python3 - "$PANEL" "$WORK/web-routes.json" <<'PY2'
import json, sys
panel, path = sys.argv[1:3]
routes = json.load(open(path))
config = json.loads(routes["GET /cfg"]["text"])
config["crisp"] = "web-id"
routes["GET /cfg"] = {"text": json.dumps(config)}
json.dump(routes, open(path, "w"))
PY2
curl -sS -X POST --data-binary "@$WORK/web-routes.json" "$PANEL/__standin/routes" >/dev/null \
  || fail "the stand-in panel took the Crisp routes"
python3 - "$APPHOME/preferences.json" "$SITE" <<'PY2'
import json, os, sys
path, site = sys.argv[1:3]
prefs = json.load(open(path)) if os.path.exists(path) else {"version": 1}
prefs.update({"crisp_embed_host": site, "crisp_client_host": site})
json.dump(prefs, open(path, "w"))
PY2
mkdir -p "$WORK/bin"
printf '#!/bin/sh\necho "$@" >>"%s/desktop-opened.txt"\n' "$WORK" >"$WORK/bin/xdg-open"
chmod +x "$WORK/bin/xdg-open"
crisp_loads() { curl -sS "$SITE/__log" | python3 -c '
import json, sys
print(sum(1 for e in json.load(sys.stdin) if e.get("kind") == "crisp"))'; }
logged_field() { curl -sS "$SITE/__log" | python3 -c '
import json, sys
field = sys.argv[1]
for e in json.load(sys.stdin):
    if e.get("kind") == "message" and e.get("data", "").startswith("{"):
        if field in json.loads(e["data"]):
            sys.exit(0)
sys.exit(1)' "$1"; }
said() { grep -qF "$1" "$WORK/crisp.err"; }
PATH="$WORK/bin:$PATH" QT_LOGGING_RULES="tessik.chat.console.debug=true" start_app crisp "$TESSIK"
until_ok "the dashboard" A has Start
wait_until "the subscription check" check_done "$WORK/crisp.err"
A click "My Profile"
until_ok "the account" A has "john@example.com"
until_ok "the Online customer service row" A has "Online customer service"
A click "Online customer service"
wait_until "the Crisp chat set up" logged_field crispSession
wait_until "the chat's window in the sheet" host_window_shown
wait_until "the page's own crisp picture kept" said "crisp link kept in the chat: crisp://open/pixel.png"
wait_until "the other origin's crisp picture refused" \
  said "crisp link refused (asked by a page other than the chat's own): crisp://foreign/pixel.png"
LOADS=$(crisp_loads)
host_window=$(xwininfo -id "$WID" -tree | awk '/\("tessik_web_host"/ {print $1; exit}')
read -r hx hy hw hh < <(xwininfo -id "$host_window" | awk '
  /Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}
  END {print x, y, w, h}')
[ "$hh" -gt 320 ] || fail "the chat's window is too low for its links ($hh)"
# The "crisp:" link's band, 120-200 pixels into the page.
xdotool mousemove $((hx + hw / 2)) $((hy + 160)) click 1
wait_until "the click on the crisp link" logged_field crispClicked
wait_until "the crisp link kept in the chat" said "crisp link kept in the chat: crisp://open/chat"
# The frame's links, 220-300 pixels into the page: another scheme's on the left, a mail
# address on the right, which the app opens on the desktop.
xdotool mousemove $((hx + hw / 4)) $((hy + 260)) click 1
wait_until "the other scheme's link refused by the app" \
  said "Unable to open link: not a web or mail address: tessik-probe:frame"
xdotool mousemove $((hx + hw * 3 / 4)) $((hy + 260)) click 1
desktop_opened() { [ -s "$WORK/desktop-opened.txt" ]; }
wait_until "the mail link on the desktop" desktop_opened
shot support_crisp_links
[ "$(cat "$WORK/desktop-opened.txt")" = "mailto:help@example.test" ] ||
  fail "the desktop was asked to open: $(cat "$WORK/desktop-opened.txt")"
[ "$(crisp_loads)" -eq "$LOADS" ] || fail "the chat was loaded again after its links"
! A has "Loading failed" || fail "the chat's sheet says loading failed"
host_window_shown || fail "the chat left the sheet after its links"
stop_app "the app with the Crisp chat open"
echo PASS
