#!/usr/bin/env bash
# The home page's subscription card and check-in as a signed-in user meets them, on a real X
# server: with "checkIn" 1 and a running plan the daily check-in opens, its claim stores today's
# date for the user; the stand-in panel's plan with its traffic used up shows "Start next period
# early"; Cancel in its
# confirmation sends nothing, Confirm posts /user/newPeriod once, reloads the account and says
# so; a refusal shows the panel's message in the error colour. Its traffic nearly used up, "Buy
# Reset Package" loads the plan's detail and opens its purchase page with the reset package
# chosen. Photographed at 1000 and 420 pixels wide.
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
python3 - "$PANEL" >"$WORK/card-routes.json" <<'PY'
import json, sys, time
config = {"host_source": "x", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [sys.argv[1]], "Carousel": [], "Store": 1, "checkIn": 1}
ok = lambda data: {"json": {"data": data}}
gb = 1 << 30
print(json.dumps({
    "GET /cfg": {"text": json.dumps(config)},
    "GET /api/v1/user/checkin": {"json": {"message": "You got 1 GB", "data": True}},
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
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
until_ok "the check-in" A has "Daily Check-in"
shot checkin
A click "Check In Now"
until_ok "the claim's answer" A has "You got 1 GB"
stored_today() {
  python3 - "$APPHOME/preferences.json" "$(date +%Y-%m-%d)" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
sys.exit(0 if prefs.get("checkin_last_shown_date_john@example.com") == sys.argv[2] else 1)
PY
}
wait_until "today's check-in stored" stored_today
A click Close
until_ok "the check-in closed" eval '! A has "Daily Check-in"'
until_ok "the card's plan" A has Basic
until_ok "the card's traffic" A has "100.00 GB/100.00 GB"
until_ok "the next period button" A has "Start next period early"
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

# A refusal: the panel's message after the card's fallback text, in the error colour.
curl -sS -X POST --data-binary @- "$PANEL/__standin/routes" >/dev/null <<'JSON' ||
{"POST /api/v1/user/newPeriod": {"status": 400, "json": {"message": "Period locked"}}}
JSON
  fail "the stand-in panel took no refusal"
until_ok "the success message gone" eval '! A has "New period started; traffic updated"'
A click "Start next period early"
until_ok "the confirmation for the refusal" A has "Start the next traffic period?"
A click Confirm
until_ok "the refusal" A has "Operation failed, please try again later.: Period locked"
shot home_card_refused
in_error_colour() {
  python3 - "$HERE_APP" "$SHOTS/home_card_refused.png" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import screen
width, height, rows = screen.read_png(sys.argv[2])
# The message's place: the window's top right corner (the card's red traffic bar lies below).
red = sum(1 for row in rows[:70] for x in range(max(0, width - 420), width)
          if row[3 * x] > 140 and row[3 * x + 1] < 80 and row[3 * x + 2] < 80)
sys.exit(0 if red > 2000 else 1)
PY
}
in_error_colour || fail "the refusal is not in the error colour"

xdotool windowsize "$WID" 420 700
width_is() { xwininfo -id "$WID" | grep -q "Width: $1\$"; }
wait_until "a window 420 wide" width_is 420
until_ok "the card at 420" A has Basic
shot home_card_420

# The reset package: the plan's detail, then its purchase page with the reset package chosen
# (its notice shows only for that choice).
curl -sS -X POST --data-binary @- "$PANEL/__standin/routes" >/dev/null <<'JSON' ||
{"GET /api/v1/user/plan/fetch": {"json": {"data": {"id": 1, "name": "Basic", "renew": 1,
  "transfer_enable": 100, "month_price": 1000, "reset_price": 500}}}}
JSON
  fail "the stand-in panel took no plan"
A click "Buy Reset Package"
until_ok "the purchase page" A has "Plan detail"
until_ok "the reset package chosen" A has "ⓘ Traffic reset package does not extend subscription \
time, and traffic is only valid for the current month. If the current plan's traffic does not \
meet your needs, please purchase a higher traffic plan!"
A has Reset-traffic || fail "no reset package on the purchase page"
[ "$(count "GET /api/v1/user/plan/fetch")" = 1 ] || fail "the plan's detail was not asked once"
shot home_card_reset_package
echo PASS
