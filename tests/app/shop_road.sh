#!/usr/bin/env bash
# Plans -> Buy -> pay -> connected, as a signed-in user meets it, on a real X server with the
# real core: the plans page (photographed with the page 700 and 1000 pixels wide beside the
# navigation rail: two and three columns),
# Buy on a plan, Yearly with a 15 % coupon ("¥16.99", "8.5折"), Buy now (the stand-in panel logs
# the order's period, plan and coupon), the payment page with the method's fee ("Pay now
# ¥10.55"), the checkout's QR code in the scan-to-pay dialog (decoded by zbarimg from a
# screenshot), "I have paid" while the panel says 0 ("Order to be paid"), again after the
# 10-second hold while it says 3: the dashboard, the green "Purchase successful", the
# subscription asked again; then Start connects through ss-server. The keyring is
# gnome-keyring in a private D-Bus session; controls are found over AT-SPI. No desktop is
# named. Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool ss-server curl python3 zbarimg
PY=/usr/bin/python3
# A failure shows the app's last words too.
fail() {
  echo "FAIL: $*" >&2
  [ -f "$WORK/app.err" ] && grep -A24 "ERROR: AddressSanitizer" "$WORK/app.err" || tail -n 40 "$WORK/app.err" >&2
  exit 1
}
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"

start_xvfb
start_atspi
signed_in
PANEL=${TESSIK_PANEL_CONFIG_SOURCES%/cfg}

# The node and the origin behind it.
mkdir -p "$WORK/www"
head -c $((1 << 20)) /dev/urandom >"$WORK/www/file.bin"
start_peer origin http "$WORK/www"
ORIGIN=$PEER_PORT
SS=$(free_port)
start_bg ss ss-server -s 127.0.0.1 -p "$SS" -k shop-secret -m aes-128-gcm -v
wait_until "ss-server listens" bash -c "exec 3<>/dev/tcp/127.0.0.1/$SS" 2>/dev/null

python3 - "$PANEL" "$SS" >"$WORK/shop-routes.json" <<'PY'
import json, sys
panel, ss = sys.argv[1], int(sys.argv[2])
ok = lambda data: {"json": {"data": data}}
profile = ("proxies:\n  - {name: SS, type: ss, server: 127.0.0.1, port: %d, cipher: aes-128-gcm,"
           " password: shop-secret}\nrules:\n  - MATCH,SS\n" % ss)
def plan(i, name, **extra):
    p = {"id": i, "group_id": 1, "name": name, "show": 1, "renew": 1, "transfer_enable": 100,
         "created_at": 1, "updated_at": 1}
    p.update(extra)
    return p
plans = [plan(1, "Basic", month_price=1000, year_price=1999,
              content="<p>Fast <strong>nodes</strong> everywhere</p>"),
         plan(2, "Family", month_price=2500,
              content=json.dumps([{"feature": "Five devices", "support": True},
                                  {"feature": "Dedicated line"}])),
         plan(3, "Traffic pack", reset_price=500)]
subscribe = {"plan_id": 1, "plan": {"id": 1, "name": "Basic"}, "expired_at": None, "u": 0,
             "d": 0, "transfer_enable": 1 << 30, "subscribe_url": panel + "/sub/shop"}
print(json.dumps({
    "GET /api/v1/user/comm/config": ok({"currency_symbol": "¥"}),
    "GET /api/v1/user/getSubscribe": ok(subscribe),
    "GET /sub/shop": {"text": profile},
    "GET /api/v1/user/info": ok({"email": "shop@example.test", "balance": 0}),
    "GET /api/v1/user/plan/fetch": {"json": {"data": plans}, "times": 1,
                                    "then": {"json": {"data": plans[0]}}},
    "POST /api/v1/user/coupon/check": ok({"code": "SAVE15", "name": "Fifteen off", "type": 2,
                                          "value": 15}),
    "POST /api/v1/user/order/save": ok("T20261227"),
    "GET /api/v1/user/order/detail": ok({"trade_no": "T20261227", "total_amount": 1000,
                                         "status": 0, "type": 1, "period": "year_price"}),
    "GET /api/v1/user/order/getPaymentMethod": ok([{"id": 7, "name": "Card", "payment": "x",
                                                    "handling_fee_percent": "2.5",
                                                    "handling_fee_fixed": "30"}]),
    "POST /api/v1/user/order/checkout": {"json": {"type": 0,
                                                  "data": "weixin://wxpay/bizpayurl?pr=T20261227"}},
    "GET /api/v1/user/order/check": {"json": {"data": 0}, "times": 1,
                                     "then": {"json": {"data": 3}}},
}))
PY
curl -sS -X POST --data-binary "@$WORK/shop-routes.json" "$PANEL/__standin/routes" >/dev/null ||
  fail "the stand-in panel took no routes"
log() { curl -sS "$PANEL/__standin/log"; }
count() { log | python3 -c 'import json,sys; print(sum(1 for e in json.load(sys.stdin) if e["method"] + " " + e["path"] == sys.argv[1]))' "$1"; }

MIXED=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
json.dump({"version": 1, "config": json.dumps({
    "appSettingProps": {"autoRun": False, "silentLaunch": False},
    "networkProps": {"systemProxy": False},
    "windowProps": {"width": 1000, "height": 700, "left": 20, "top": 20},
    "patchKorvexConfig": {"mixed-port": port},
})}, open(path, "w"))
PY
ship_geo_data

start_bg app "$TESSIK"
APP=$LAST_PID
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
width_is() { xwininfo -id "$WID" | grep -q "Width: $1\$"; }
resize() {
  xdotool windowsize "$WID" "$1" 720
  wait_until "a window $1 wide" width_is "$1"
}

until_ok "home" A has Start
until_ok "the check's overlay gone" bash -c "! '$PY' '$HERE_APP/atspi.py' has 'Getting line...'"
subscribes_before=$(count "GET /api/v1/user/getSubscribe")
A click Plans
until_ok "the plans page" A has "Buy Basic"
# The page lies beside the 120-pixel rail: windows of 820 and 1120 give it 700 and 1000.
resize 1120
until_ok "the plans at 1000" A has "Buy Basic"
shot plans_1000
resize 820
until_ok "the plans at 700" A has "Buy Family"
shot plans_700
resize 1000

# The categories: a segment slides the pager to its page; a swipe to the left shows the next
# one, and pulling a page down at its top loads the plans again.
drag() {
  xdotool mousemove --window "$WID" "$1" "$2" mousedown 1
  for i in 1 2 3 4 5 6; do
    xdotool mousemove --window "$WID" $(($1 + $3 * i / 6)) $(($2 + $4 * i / 6))
  done
  xdotool mouseup 1
}
# The pager's description names the page it shows once it has settled.
A click Periodic "check box"
until_ok "the periodic page" A has Periodic filler
shot plans_periodic
drag 700 640 -300 10
until_ok "the one-time page" A has One-time filler
shot plans_onetime
fetches_before=$(count "GET /api/v1/user/plan/fetch")
curl -sS -X POST --data-binary @- "$PANEL/__standin/routes" >/dev/null <<'JSON' ||
{"GET /api/v1/user/plan/fetch": {"json": {"data": [
  {"id": 1, "group_id": 1, "name": "Basic", "show": 1, "renew": 1, "transfer_enable": 100,
   "created_at": 1, "updated_at": 1, "month_price": 1000, "year_price": 1999},
  {"id": 2, "group_id": 1, "name": "Family", "show": 1, "renew": 1, "transfer_enable": 100,
   "created_at": 1, "updated_at": 1, "month_price": 2500},
  {"id": 3, "group_id": 1, "name": "Traffic pack", "show": 1, "renew": 1,
   "transfer_enable": 100, "created_at": 1, "updated_at": 1, "reset_price": 500}]},
  "times": 1,
  "then": {"json": {"data": {"id": 1, "group_id": 1, "name": "Basic", "show": 1, "renew": 1,
    "transfer_enable": 100, "created_at": 1, "updated_at": 1, "month_price": 1000,
    "year_price": 1999}}}}}
JSON
  fail "the stand-in panel took no routes"
drag 500 300 0 140
fetched_again() { [ "$(count "GET /api/v1/user/plan/fetch")" -gt "$fetches_before" ]; }
until_ok "the plans loaded again by the pull" fetched_again
until_ok "the one-time page after the reload" A has "Buy Traffic pack"
A click All "check box"
until_ok "the first page again" A has All filler
until_ok "the plans after the pull" A has "Buy Basic"

A click "Buy Basic" "push button"
until_ok "the purchase page" A has "Yearly" "push button"
A click Yearly "push button"
A click "Please input the coupon code"
xdotool type --delay 20 "SAVE15"
A click Check "push button"
until_ok "the coupon's price" A has "¥16.99"
until_ok "the coupon's discount" bash -c "'$PY' '$HERE_APP/atspi.py' names | grep -q '8.5折'"
shot purchase
A click "Buy now" "push button"
until_ok "the payment page" A has "Card" "check box"
log | python3 -c '
import json, sys
save = [e for e in json.load(sys.stdin) if e["path"] == "/api/v1/user/order/save"]
assert len(save) == 1, save
assert save[0]["body"] == {"period": "year_price", "plan_id": "1", "coupon_code": "SAVE15"}, save[0]
' || fail "the order was not saved as chosen"
A click Card "check box"
until_ok "the amount with the fee" A has "Pay now ¥10.55" "push button"
shot payment
A click "Pay now ¥10.55" "push button"
until_ok "the scan-to-pay dialog" A has "I have paid" "push button"
shot scan_to_pay
zbarimg --raw -q "$SHOTS/scan_to_pay.png" >"$WORK/qr.txt" || fail "no QR code in the dialog"
[ "$(cat "$WORK/qr.txt")" = "weixin://wxpay/bizpayurl?pr=T20261227" ] ||
  fail "the QR code reads: $(cat "$WORK/qr.txt")"
A click "I have paid" "push button"
until_ok "the panel's answer" A has "Order to be paid"
# Any second of the countdown: a look over the accessibility bus can take longer than one
# second on a loaded machine, so waiting for one given second could miss it.
held() { A names | grep -E "^push button: 'I have paid \([0-9]+s\)'$" >/dev/null; }
until_ok "the 10-second hold" held
until_ok "the hold over" A enabled "I have paid" "push button"
A click "I have paid" "push button"
until_ok "the dashboard" A has Start
until_ok "the success message" A has "Purchase successful"
shot bought
asked_again() { [ "$(count "GET /api/v1/user/getSubscribe")" -gt "$subscribes_before" ]; }
wait_until "the subscription asked again" asked_again
[ "$(count "GET /api/v1/user/order/check")" -eq 2 ] || fail "the order was not checked twice"

# Connected: through the mixed port to the origin.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$MIXED") 2>/dev/null; }
fetched() { [ "$(count "GET /sub/shop")" -gt 0 ]; }
wait_until "the service's profile fetched" fetched
until_ok "the check's overlay gone again" bash -c "! '$PY' '$HERE_APP/atspi.py' has 'Getting line...'"
until_ok "Start enabled" A enabled Start
A click Start
wait_for 60 port_open || fail "Start opened no mixed port: $(tail -n 15 "$WORK/app.err")"
curl -sS -m 30 --noproxy '' -x "http://127.0.0.1:$MIXED" -o "$WORK/got.bin" \
  "http://127.0.0.1:$ORIGIN/file.bin" || fail "curl through the mixed port failed"
cmp -s "$WORK/got.bin" "$WORK/www/file.bin" || fail "the file arrived changed"
kill -TERM "$APP"
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
echo PASS
