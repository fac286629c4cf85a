#!/usr/bin/env bash
# A live setting's road to the core against a bare 600 ms timer plus one line write, in the
# same run: the real app on a private X server, the real core behind the tee
# (tests/app/core_tee.py), and ten taps of the IPv6 switch, each timed from the tap to the
# "updateConfig" line reaching the core's socket (the tee's clock). The bare figure is a
# python3 timer of 600 ms that then writes one line to a socket pair, timed to its arrival.
# Goal: the app's median <= 1.05x the bare one, and one updateConfig per tap.
#   bench/app_settings_live.sh [TESSIK]   (default: $BUILD_DIR/app/tessik)
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
TESSIK=${1:-$build/app/tessik}
[ -x "$TESSIK" ] || { echo "app_settings_live: $TESSIK not built, skipped"; exit 0; }
TESSIK=$(realpath "$TESSIK")
source tests/app/lib.sh
source tests/app/settings_lib.sh
need Xvfb xwininfo xdotool sqlite3 python3
behind_tee "$TESSIK"
MIXED=$(free_port)
python3 - "$APPHOME/preferences.json" "$MIXED" <<'PY'
import json, sys
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": True, "silentLaunch": False, "autoCheckUpdate": False},
    "networkProps": {"systemProxy": False},
    "windowProps": {"width": 900, "height": 760, "left": 10, "top": 10},
    "patchKorvexConfig": {"mixed-port": int(sys.argv[2])},
})}, open(sys.argv[1], "w"))
PY
start_xvfb
start_atspi
signed_in
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' | add_profile "$WORK/bin/tessik"
ship_geo_data
: >"$TESSIK_TEE_LOG"
start_behind_tee
A click Settings
until_ok "the tools page" A has "Basic configuration"
A click "Basic configuration"
until_ok "the basic configuration" A has IPv6
read -r X Y < <(A where IPv6 "check box")
updates() { grep -c '"method": "updateConfig"' "$TESSIK_TEE_LOG" || true; }
: >"$WORK/app_ms.txt"
for i in $(seq 1 10); do
  before=$(updates)
  t0=$(python3 -c 'import time; print(time.monotonic())')
  xdotool mousemove "$X" "$Y" click 1
  arrived() { [ "$(updates)" -gt "$before" ]; }
  wait_until "the update of tap $i" arrived
  python3 - "$TESSIK_TEE_LOG" "$t0" >>"$WORK/app_ms.txt" <<'PY'
import json, sys
at = [e["at"] for e in map(json.loads, open(sys.argv[1])) if e["method"] == "updateConfig"][-1]
print(round((at - float(sys.argv[2])) * 1000, 1))
PY
  # A pause past the debounce: the next tap starts a burst of its own, and a second update
  # of this one would show.
  sleep 1
  [ "$(updates)" -eq $((before + 1)) ] || fail "tap $i gave $(($(updates) - before)) updates"
done
python3 - "$WORK/app_ms.txt" <<'PY'
import socket, statistics, sys, threading, time
app = [float(x) for x in open(sys.argv[1])]
bare = []
for _ in range(10):
    a, b = socket.socketpair()
    t0 = time.monotonic()
    threading.Timer(0.6, lambda: a.sendall(b'{"method": "updateConfig"}\n')).start()
    got = b""
    while not got.endswith(b"\n"):
        got += b.recv(64)
    bare.append((time.monotonic() - t0) * 1000)
    a.close()
    b.close()
ma, mb = statistics.median(app), statistics.median(bare)
print("app_settings_live: tap to updateConfig at the core, median of %d: app %.1f ms, bare 600 ms"
      " timer + line %.1f ms, ratio %.3fx (goal <= 1.05x); app min %.1f max %.1f"
      % (len(app), ma, mb, ma / mb, min(app), max(app)))
PY
