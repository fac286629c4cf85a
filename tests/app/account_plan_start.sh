#!/usr/bin/env bash
# Start obeys the service's plan, as a signed-in user meets it, on a real X server with the real
# core: with the stand-in panel answering no plan (plan 0), Start says there is no valid package
# and the mixed port stays closed; with a plan that has expired it says so, the port closed
# again; with a running plan Start connects and curl reaches the origin through the mixed port.
# Each run reads the plan from the home page's subscription check. Controls by accessible name
# over AT-SPI.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool curl sqlite3 python3 secret-tool
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"

start_xvfb
start_atspi
signed_in
PANEL=${TESSIK_PANEL_CONFIG_SOURCES%/cfg}

mkdir -p "$WORK/www"
echo ok >"$WORK/www/ok.txt"
start_peer origin http "$WORK/www"
ORIGIN=$PEER_PORT
MIXED=$(free_port)
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$MIXED") 2>/dev/null; }
port_closed() { ! port_open; }

python3 - "$APPHOME/preferences.json" "$MIXED" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": False, "silentLaunch": False},
    "networkProps": {"systemProxy": False},
    "windowProps": {"width": 900, "height": 640, "left": 40, "top": 40},
    "patchKorvexConfig": {"mixed-port": port},
})}, open(path, "w"))
PY
add_profile "$TESSIK" <<EOF
proxies: []
rules:
  - MATCH,DIRECT
EOF
ship_geo_data

# plan JSON: the stand-in's subscription reply from now on (the user's with it, for the card).
plan() {
  python3 -c 'import json, sys; print(json.dumps({
      "GET /api/v1/user/info": {"json": {"data": {"email": "plan@example.test"}}},
      "GET /api/v1/user/getSubscribe": {"json": {"data": json.loads(sys.argv[1])}}}))' "$1" |
    curl -sS -X POST --data-binary @- "$PANEL/__standin/routes" >/dev/null ||
    fail "the stand-in panel took no subscription route"
}
click() {
  until_ok "$1 takes input" A enabled "$1"
  A click "$1"
}
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
# open NAME: a run of the app, on the home page once its subscription check has ended.
open() {
  start_bg "$1" "$TESSIK"
  APP=$LAST_PID
  RUN=$1
  wait_until "the window" has_window
  WID=$(app_window)
  viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
  wait_until "the window on screen" viewable
  wait_until "the subscription check" check_done "$WORK/$1.err"
  until_ok "the dashboard" A has Start
}
close() {
  kill -TERM "$APP"
  local rc=0
  wait "$APP" || rc=$?
  [ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
}
# refused TEXT: Start says TEXT and nothing listens on the mixed port.
refused() {
  local text=$1
  said() { grep -qF "[APP] $text" "$WORK/$RUN.err"; }
  click Start
  wait_until "Start refused with: $text" said
  until_ok "the toast" A has "$text"
  port_closed || fail "Start without a valid plan opened the mixed port"
}

plan '{"plan_id": 0, "plan": null, "expired_at": null}'
open no-plan
refused "You currently do not have a valid subscription package, please purchase after use"
shot start_no_plan
close

plan "{\"plan_id\": 1, \"plan\": {\"id\": 1, \"name\": \"Old\"}, \"expired_at\": $(($(date +%s) - 86400))}"
open expired
refused "Your subscription package has expired, please renew after use"
shot start_plan_expired
close

plan "{\"plan_id\": 1, \"plan\": {\"id\": 1, \"name\": \"Test\"}, \"expired_at\": $(($(date +%s) + 30 * 86400))}"
open valid
click Start
wait_until "Start opens the mixed port" port_open
got=$(curl -sS -m 30 --noproxy '' -x "http://127.0.0.1:$MIXED" "http://127.0.0.1:$ORIGIN/ok.txt") ||
  fail "curl through the mixed port failed"
[ "$got" = ok ] || fail "the origin's file arrived as: $got"
close
echo PASS
