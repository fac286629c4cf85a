#!/usr/bin/env bash
# Tickets and the traffic log as a signed-in user meets them, on a real X server: "My tickets"
# from the account centre lists the stand-in panel's tickets with the reply dot, a ticket's
# page shows its conversation and sends a reply (the panel receives the trimmed text), and
# "Traffic detail" shows the day's upload, download and total. Photographed at 900 pixels.
# Controls by accessible name over AT-SPI.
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
python3 - "$PANEL" >"$WORK/support-routes.json" <<'PY'
import json, sys
panel = sys.argv[1]
config = {"host_source": "", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [panel], "Carousel": [], "Store": 1, "TrafficDetails": 1, "OnlineTicket": 1}
ok = lambda data: {"json": {"data": data}}
messages = [{"id": 1, "ticket_id": 1, "message": "The proxy stops at night", "is_me": True,
             "created_at": 1750000000},
            {"id": 2, "ticket_id": 1, "message": "Please send us your log", "is_me": False,
             "created_at": 1750003600}]
ticket = {"id": 1, "subject": "Disconnects", "level": 2, "status": 0, "reply_status": 1,
          "created_at": 1750000000, "message": messages}
closed = {"id": 2, "subject": "Invoice", "level": 0, "status": 1, "reply_status": 0,
          "created_at": 1749000000, "message": []}
print(json.dumps({
    "GET /cfg": {"text": json.dumps(config)},
    "GET /api/v1/user/info": ok({"email": "john@example.com", "balance": 0,
                                 "commission_balance": 0}),
    "GET /api/v1/user/getStat": ok([0, 1, 0]),
    "GET /api/v1/user/ticket/fetch": ok([ticket, closed]),
    "GET /api/v1/user/ticket/fetch?id=1": ok(ticket),
    "POST /api/v1/user/ticket/reply": ok(True),
    "GET /api/v1/user/stat/getTrafficLog": ok([{"u": 600, "d": 600, "record_at": 1750000000,
                                                "server_rate": "1.5"}]),
}))
PY
curl -sS -X POST --data-binary "@$WORK/support-routes.json" "$PANEL/__standin/routes" >/dev/null \
  || fail "the stand-in panel took no routes"

start_bg app "$TESSIK"
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
until_ok "the dashboard" A has Start
wait_until "the subscription check" check_done "$WORK/app.err"
width_is() { xwininfo -id "$WID" | grep -q "Width: 900\$"; }
xdotool windowsize "$WID" 900 640
wait_until "a window 900 wide" width_is
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }

A click "My Profile"
until_ok "the account" A has "john@example.com"
until_ok "the My tickets row" A has "My tickets"
A click "My tickets"
until_ok "the ticket list" A has "Disconnects"
until_ok "the closed ticket's status" A has "Closed"
A has replyWaitingDot || fail "the ticket with a reply has no dot"
shot support_tickets
A click "Ticket detail Disconnects"
until_ok "the conversation" A has "Please send us your log"
A click "Input reply content" text
xdotool type --delay 20 "  Here it is  "
A click Send
replied() { curl -sS "$PANEL/__standin/log" | python3 -c '
import json, sys
sys.exit(0 if any(e["path"].endswith("/user/ticket/reply")
                  and e["body"] == {"id": "1", "message": "Here it is"}
                  for e in json.load(sys.stdin)) else 1)'; }
wait_until "the reply at the panel" replied
shot support_ticket_detail
# Both sheets closed: the detail first, then the list.
A click Cancel
until_ok "the list again" A has "Invoice"
A click Cancel
until_ok "the account again" A has "Traffic detail"
A click "Traffic detail"
until_ok "the day's total" A has "1.17 KB"
A has "Magnification:1.5x" || fail "no multiplier"
shot support_traffic_log
echo PASS
