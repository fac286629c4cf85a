#!/usr/bin/env bash
# The account centre as a signed-in user meets it, on a real X server: "My Profile" shows the
# stand-in panel's account (photographed at 900 and 380 pixels wide, Tools and Settings only at 380), the page asks the panel for
# /user/info, /user/getSubscribe and /user/getStat, the usage documentation lists the panel's
# articles, a gift code typed with blanks is redeemed
# trimmed and reloads the account, and a confirmed Logout ends on the sign-in
# page with the token gone from the keyring, the cached account out of the preferences and
# "hasLoggedInBefore" false. Controls by accessible name over AT-SPI.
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
python3 - "$PANEL" >"$WORK/account-routes.json" <<'PY'
import json, sys
panel = sys.argv[1]
config = {"host_source": "x", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [panel], "Carousel": [], "Store": 1, "exchange": 1}
ok = lambda data: {"json": {"data": data}}
print(json.dumps({
    "GET /cfg": {"text": json.dumps(config)},
    "POST /api/v1/user/redeemgiftcard": ok(True),
    "GET /api/v1/user/info": ok({"email": "john@example.com", "balance": 0,
                                 "commission_balance": 250}),
    "GET /api/v1/user/getStat": ok([1, 0, 0]),
    "GET /api/v1/user/knowledge/fetch": ok({"Getting started": [
        {"id": 7, "category": "Getting started", "title": "Install the app"}]}),
}))
PY
curl -sS -X POST --data-binary "@$WORK/account-routes.json" "$PANEL/__standin/routes" >/dev/null \
  || fail "the stand-in panel took no routes"
panel_saw() { curl -sS "$PANEL/__standin/log" | grep -q "$1"; }

start_bg app "$TESSIK"
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
until_ok "the dashboard" A has Start
wait_until "the subscription check" check_done "$WORK/app.err"
width_is() { xwininfo -id "$WID" | grep -q "Width: $1\$"; }
resize() {
  xdotool windowsize "$WID" "$1" 640
  wait_until "a window $1 wide" width_is "$1"
}
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }

resize 900
A click "My Profile"
until_ok "the account" A has "john@example.com"
wait_until "the user info request" panel_saw "/api/v1/user/info"
wait_until "the subscription request" panel_saw "/api/v1/user/getSubscribe"
wait_until "the statistics request" panel_saw "/api/v1/user/getStat"
A has "Help and support" || fail "no help-and-support card"
! A has ToolsSettings || fail "the Tools and Settings row shows on the desktop layout"
shot account_centre_900
# The usage documentation: the panel's articles by category, in a sheet beside the page.
A click "Usage documentation"
until_ok "the knowledge list" A has "Install the app"
shot knowledge_centre
A click Cancel
until_ok "the knowledge sheet closed" eval '! A has "Install the app"'
# The gift card: the code goes trimmed, and the page reloads after the success.
A click "Redeem gift card"
until_ok "the code field" A has "Please input the gift card code"
A click "Please input the gift card code" text
xdotool type --delay 20 "  GIFT-1 "
A click Redeem
redeemed() { curl -sS "$PANEL/__standin/log" | python3 -c '
import json, sys
sys.exit(0 if any(e["path"].endswith("/user/redeemgiftcard") and e["body"] == {"giftcard": "GIFT-1"}
                  for e in json.load(sys.stdin)) else 1)'; }
wait_until "the redemption" redeemed
info_count() { curl -sS "$PANEL/__standin/log" | grep -o '/api/v1/user/info' | wc -l; }
reloaded() { [ "$(info_count)" -ge 2 ]; }
wait_until "the reload after the redemption" reloaded
resize 380
until_ok "the account at 380" A has "john@example.com"
until_ok "the Tools and Settings row on the mobile layout" A has ToolsSettings
shot account_centre_380
resize 900

# The password change: the panel's refusal in the snack, the form kept, the user signed in.
curl -sS -X POST --data-binary @- "$PANEL/__standin/routes" >/dev/null <<'JSON' ||
{"POST /api/v1/user/changePassword": {"status": 400, "json": {"message": "Old password is wrong"}}}
JSON
  fail "the stand-in panel took no password route"
A click "Change password"
until_ok "the change-password sheet" A has "Confirm modify"
A click "Current password" "password text"
xdotool type --delay 20 "old secret"
A click "New password" "password text"
xdotool type --delay 20 "new secret"
A click "Confirm new password" "password text"
xdotool type --delay 20 "new secret"
A click "Confirm modify"
until_ok "the refusal" A has "Failed to change password: Old password is wrong"
changed() { curl -sS "$PANEL/__standin/log" | python3 -c '
import json, sys
sys.exit(0 if any(e["path"].endswith("/user/changePassword") and
                  e["body"] == {"old_password": "old secret", "new_password": "new secret"}
                  for e in json.load(sys.stdin)) else 1)'; }
wait_until "the change sent" changed
shot change_password_refused
A click Cancel
until_ok "the change-password sheet closed" eval '! A has "Confirm modify"'
A has "john@example.com" || fail "the refused change signed the user out"

A click Logout
until_ok "the confirmation" A has "Are you sure you want to log out?"
A click Yes
until_ok "the sign-in page" A has Login
token_gone() { ! secret-tool lookup user auth_token server tessik >/dev/null 2>&1; }
wait_until "the token out of the keyring" token_gone
prefs_cleared() {
  python3 - "$APPHOME/preferences.json" <<'PY'
import json, sys
prefs = json.load(open(sys.argv[1]))
sys.exit(0 if prefs.get("hasLoggedInBefore") is False and "cached_user_info" not in prefs
         and "cached_subscribe_info" not in prefs else 1)
PY
}
wait_until "the preferences cleared" prefs_cleared
echo PASS
