#!/usr/bin/env bash
# The home page's subscription card as a signed-in user meets it, on a real X server: the
# stand-in panel's plan with its traffic used up shows "Start next period early"; Cancel in its
# confirmation sends nothing, Confirm posts /user/newPeriod once, reloads the account and says
# so. Photographed at 1000 and 420 pixels wide.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool python3 curl secret-tool
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"

start_xvfb
start_atspi
signed_in
PANEL=${TESSIK_PANEL_CONFIG_SOURCES%/cfg}
python3 - >"$WORK/card-routes.json" <<'PY'
import json, time
ok = lambda data: {"json": {"data": data}}
gb = 1 << 30
print(json.dumps({
    "GET /api/v1/user/info": ok({"email": "john@example.com"}),
    "GET /api/v1/user/getSubscribe": ok({
        "plan": {"id": 1, "name": "Basic"}, "expired_at": int(time.time()) + 40 * 86400,
        "u": 60 * gb, "d": 40 * gb, "transfer_enable": 100 * gb, "reset_day": 12,
        "allow_new_period": 1}),
    "POST /api/v1/user/newPeriod": ok(True),
}))
PY
curl -sS -X POST --data-binary "@$WORK/card-routes.json" "$PANEL/__standin/routes" >/dev/null \
  || fail "the stand-in panel took no routes"
count() { curl -sS "$PANEL/__standin/log" | python3 -c '
import json, sys
print(sum(1 for e in json.load(sys.stdin) if e["method"] + " " + e["path"] == sys.argv[1]))' "$1"; }

start_bg app "$TESSIK"
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
xdotool windowsize "$WID" 1000 700
until_ok "the dashboard" A has Start
wait_until "the subscription check" check_done "$WORK/app.err"
until_ok "the card's plan" A has Basic
until_ok "the card's traffic" A has "100.00 GB/100.00 GB"
until_ok "the next period button" A has "Start next period early"
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
shot home_card_1000

A click "Start next period early"
until_ok "the confirmation" A has "Start the next traffic period?"
A click Cancel
until_ok "the confirmation closed" eval '! A has "Start the next traffic period?"'
[ "$(count "POST /api/v1/user/newPeriod")" = 0 ] || fail "Cancel sent the new period"
infos=$(count "GET /api/v1/user/info")

A click "Start next period early"
until_ok "the confirmation again" A has "Start the next traffic period?"
A click Confirm
posted() { [ "$(count "POST /api/v1/user/newPeriod")" = 1 ]; }
wait_until "the new period" posted
reloaded() { [ "$(count "GET /api/v1/user/info")" -gt "$infos" ]; }
wait_until "the reload after it" reloaded
until_ok "the success message" A has "New period started; traffic updated"
[ "$(count "POST /api/v1/user/newPeriod")" = 1 ] || fail "the new period was posted more than once"

xdotool windowsize "$WID" 420 700
width_is() { xwininfo -id "$WID" | grep -q "Width: $1\$"; }
wait_until "a window 420 wide" width_is 420
until_ok "the card at 420" A has Basic
shot home_card_420
echo PASS
