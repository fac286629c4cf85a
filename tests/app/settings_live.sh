#!/usr/bin/env bash
# The basic configuration's live switches as the core sees them, on a real X server with the
# real core behind a tee (tests/app/core_tee.py) that records every action the app sends:
# one switch of IPv6, AllowLan, Unified delay, Find process or TCP concurrent gives exactly one
# "updateConfig" carrying its new value, and twenty taps of AllowLan within 600 ms give one,
# carrying the final value; a DNS tile gives exactly one "setupConfig". The tee stands where the app looks for the core, beside a copy of
# the app. Argument: the tessik executable; the real core is found beside the build's.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xdotool sqlite3 python3
REAL_CORE="$(cd "$(dirname "$TESSIK")/../core" && pwd)/tessikCore"
[ -x "$REAL_CORE" ] || skip "no tessikCore beside $TESSIK"
mkdir -p "$WORK/bin"
cp "$TESSIK" "$WORK/bin/tessik"
cp "$HERE_APP/core_tee.py" "$WORK/bin/tessikCore"
chmod +x "$WORK/bin/tessikCore"
export TESSIK_REAL_CORE="$REAL_CORE" TESSIK_TEE_LOG="$WORK/tee.jsonl"
: >"$TESSIK_TEE_LOG"

MIXED=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": True, "silentLaunch": False, "autoCheckUpdate": False},
    "networkProps": {"systemProxy": False},
    "overrideDns": True,
    "windowProps": {"width": 900, "height": 760, "left": 10, "top": 10},
    "patchKorvexConfig": {"mixed-port": port},
})}, open(path, "w"))
PY
start_xvfb
start_atspi
signed_in
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' | add_profile "$WORK/bin/tessik"
ship_geo_data
: >"$TESSIK_TEE_LOG"

start_bg app "$WORK/bin/tessik"
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
wait_until "the subscription check" check_done "$WORK/app.err"
started() { grep -q '"method": "startListener"' "$TESSIK_TEE_LOG"; }
wait_until "the core's listener started through the tee" started

# updates KEY: the number of "updateConfig" actions so far that carry KEY, then the last value.
updates() {
  python3 - "$TESSIK_TEE_LOG" "$1" <<'PY'
import json, sys
path, key = sys.argv[1], sys.argv[2]
seen = []
for line in open(path):
    e = json.loads(line)
    if e["method"] != "updateConfig":
        continue
    data = e["data"]
    if isinstance(data, str):
        data = json.loads(data)
    if isinstance(data, dict) and key in data:
        seen.append(data[key])
print(len(seen), json.dumps(seen[-1]) if seen else "none")
PY
}
# one_more KEY BEFORE VALUE: exactly one further update of KEY, carrying VALUE.
one_more() { [ "$(updates "$1")" = "$(($2 + 1)) $3" ]; }
# quiet_for KEY COUNT: no further update of KEY within the debounce and a second more.
quiet_for() {
  local end=$((SECONDS + 2))
  while [ "$SECONDS" -lt "$end" ]; do
    [ "$(updates "$1" | cut -d' ' -f1)" = "$2" ] || return 1
    sleep 0.2
  done
}

A click Settings
until_ok "the tools page" A has "Basic configuration"
A click "Basic configuration"
until_ok "the basic configuration" A has "Tcp keep alive interval"
# switch TITLE KEY VALUE: one tap of the tile's switch gives one update carrying VALUE.
switch() {
  local before
  before=$(updates "$2" | cut -d' ' -f1)
  A click "$1" "check box"
  until_ok "one updateConfig carrying $2" one_more "$2" "$before" "$3"
  quiet_for "$2" $((before + 1)) || fail "$1 gave more than one updateConfig"
}
switch IPv6 ipv6 false
switch AllowLan allow-lan true
switch "Unified delay" unified-delay false
# Twenty taps within 600 ms: one update, with the value after the last (AllowLan on again).
before=$(updates allow-lan | cut -d' ' -f1)
read -r X Y < <(A where AllowLan "check box")
start=$(date +%s%N)
xdotool mousemove "$X" "$Y" click --repeat 20 --delay 25 1
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed" -lt 600 ] || skip "the twenty taps took ${elapsed} ms on this machine"
until_ok "one updateConfig for the burst" one_more allow-lan "$before" true
quiet_for allow-lan $((before + 1)) || fail "the burst gave more than one updateConfig"
# The last tiles, once the page is scrolled to its end.
w=$(xwininfo -id "$WID" | awk '/Width:/ {print $2}')
xdotool mousemove --window "$WID" $((w - 120)) 400 click --repeat 20 --delay 20 5
switch "Find process" find-process-mode '"off"'
switch "TCP concurrent" tcp-concurrent false

# A DNS tile: exactly one new setup of the core, and no live update.
setups() { grep -c '"method": "setupConfig"' "$TESSIK_TEE_LOG" || true; }
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Advanced configuration"
A click "Advanced configuration"
until_ok "the advanced configuration page" A has DNS
A click DNS
until_ok "the DNS page" A has "Use system hosts"
before=$(setups)
A click "Use system hosts" "check box"
one_setup() { [ "$(setups)" -eq $((before + 1)) ]; }
until_ok "one setupConfig for the DNS tile" one_setup
end=$((SECONDS + 2))
while [ "$SECONDS" -lt "$end" ]; do
  one_setup || fail "the DNS tile gave $(($(setups) - before)) setups"
  sleep 0.2
done
echo "settings live: ok"
