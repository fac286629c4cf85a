#!/usr/bin/env bash
# Connecting as a new user does, on a real X server with a window manager: Start without a
# profile says why and stays off; with one and auto-run off, the start only applies the profile
# (no port); the Home page's Start button, found by its accessible name over AT-SPI and clicked
# with xdotool, opens the mixed port and curl reaches a local origin through it and ss-server
# (the profile's one node); Stop closes the port; Start again opens it again. A 10 MB download
# then shows in the Home page's traffic card, and the DNS server, on all interfaces in the app's settings, listens on loopback
# only (allow-lan is off). No desktop is named, so the desktop's proxy setting is never touched.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
need Xvfb xwininfo xwd openbox xdotool ss-server curl ss sqlite3 python3
SHOT="python3 $(dirname "${BASH_SOURCE[0]}")/screen.py"
fail() {
  echo "FAIL: $*" >&2
  [ -e "$WORK/app.err" ] && { echo "--- app" >&2; grep -v '^    #' "$WORK/app.err" | tail -n 20 >&2; }
  if [ -n "${TESSIK_SCREENSHOT_DIR:-}" ]; then
    $SHOT png "$TESSIK_SCREENSHOT_DIR/connect-failure.png" || true
  fi
  exit 1
}

start_xvfb
start_atspi
start_bg openbox openbox
# Signed in: the home page is what the window opens on.
signed_in

# The origin serves 10 MB; ss-server is the profile's node.
mkdir -p "$WORK/www"
head -c $((10 << 20)) /dev/urandom >"$WORK/www/big.bin"
echo ok >"$WORK/www/ok.txt"
start_peer origin http "$WORK/www"
ORIGIN=$PEER_PORT
SS=$(free_port)
start_bg ss ss-server -s 127.0.0.1 -p "$SS" -k connect-secret -m aes-128-gcm -v
SS_PID=$LAST_PID
MIXED=$(free_port)
DNS=$(free_port)
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$MIXED") 2>/dev/null; }
port_closed() { ! port_open; }
wait_until "ss-server listens" bash -c "exec 3<>/dev/tcp/127.0.0.1/$SS" 2>/dev/null

python3 - "$APPHOME/preferences.json" "$MIXED" "$DNS" <<'PY'
import json, sys
path, port, dns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": False, "silentLaunch": False},
    "networkProps": {"systemProxy": False},
    "windowProps": {"width": 750, "height": 600, "left": 40, "top": 60},
    "patchKorvexConfig": {"mixed-port": port, "dns": {"listen": "0.0.0.0:%d" % dns}},
})}, open(path, "w"))
PY

window_id() {
  xwininfo -root -tree | awk '/\("tessik" "tessik"\) +750x600/ && !found {print $1; found = 1}'
}
viewable() { [ -n "$(window_id)" ] && xwininfo -id "$(window_id)" | grep -q "IsViewable"; }
# The Home page's Start or Stop button, once it takes input (busy until the start decision).
click() {
  until_ok "$1 takes input" A enabled "$1"
  A click "$1"
}

# No profile yet: Start says so and stays off.
start_bg app-empty "$TESSIK"
EMPTY=$LAST_PID
wait_until "the window shows" viewable
WIN=$(window_id)
# The home page's line check lies over the page until it has ended.
wait_until "the subscription check" check_done "$WORK/app-empty.err"
click Start
said_no_profile() { grep -q '\[APP\] No profile, please add a profile' "$WORK/app-empty.err"; }
wait_until "Start without a profile says why" said_no_profile
port_closed || fail "Start without a profile opened the port"
kill -TERM "$EMPTY"
wait "$EMPTY" || fail "the run without a profile did not end cleanly"

# The profile: one Shadowsocks node for everything.
add_profile "$TESSIK" <<EOF
proxies:
  - {name: SS, type: ss, server: 127.0.0.1, port: $SS, cipher: aes-128-gcm, password: connect-secret}
rules:
  - MATCH,SS
EOF
ship_geo_data

start_bg app "$TESSIK"
APP=$LAST_PID
setups() { grep -c '\[APP\] setup ===>' "$WORK/app.err" || true; }
applied() { [ "$(setups)" -ge 1 ] && [ -e "$APPHOME/config.yaml" ]; }
wait_until "the profile is applied at start" applied
wait_until "the window shows" viewable
WIN=$(window_id)
wait_until "the subscription check" check_done "$WORK/app.err"
# Auto-run is off: applied, but nothing listens.
port_closed || fail "the mixed port is open although auto-run is off"

through_ss() {
  curl -sS -m 10 --noproxy '' -x "http://127.0.0.1:$MIXED" -o /dev/null -w '%{http_code}' \
    "http://127.0.0.1:$ORIGIN/ok.txt" | grep -q 200
}
click Start
wait_until "Start opens the mixed port" port_open
through_ss || fail "curl through the mixed port did not reach the origin"
grep -q "127.0.0.1:$ORIGIN" "$WORK/ss.err" "$WORK/ss.out" ||
  fail "ss-server did not carry the request: $(tail -n 3 "$WORK/ss.err")"
click Stop
wait_until "Stop closes the port" port_closed
click Start
wait_until "Start again opens the port" port_open
through_ss || fail "curl after the second start did not reach the origin"

# 10 MB through the port: the traffic card's totals (its figures' label, described by the
# card's title) hold them.
curl -sS -m 60 --noproxy '' -x "http://127.0.0.1:$MIXED" -o "$WORK/got.bin" \
  "http://127.0.0.1:$ORIGIN/big.bin" || fail "the 10 MB download failed"
cmp -s "$WORK/got.bin" "$WORK/www/big.bin" || fail "the download arrived changed"
holds_download() { [ "$(down_mb)" -ge 10 ]; }
until_ok "the traffic card holds the 10 MB" holds_download
[ -n "${TESSIK_SCREENSHOT_DIR:-}" ] && $SHOT png "$TESSIK_SCREENSHOT_DIR/connect-traffic.png" "$WIN"

# The DNS server of a profile without a DNS section: the app's, held to loopback.
CORE=$(ps -o pid=,args= --ppid "$APP" | awk '/tessikCore/ {print $1}')
dns_on_loopback() { ss -ulnpH "sport = :$DNS" | grep "pid=$CORE," | grep -q "127.0.0.1:$DNS"; }
wait_until "the core's DNS server on 127.0.0.1:$DNS" dns_on_loopback
ss -ulnpH "sport = :$DNS" | grep -q "0.0.0.0:$DNS" && fail "the DNS server listens on every interface"

kill -TERM "$APP"
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
echo PASS
