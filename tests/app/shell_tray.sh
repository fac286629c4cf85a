#!/usr/bin/env bash
# The tray icon on a real X server with a real system tray (trayer): the icon embeds in the
# tray's panel while the app runs, with or without its window, and is gone once the app has
# ended through SIGTERM. No desktop is named, so the desktop's proxy setting is never touched.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
need Xvfb xwininfo trayer python3
start_xvfb

start_bg trayer trayer --edge top --align right --widthtype request --height 24
# The panel exists once trayer owns the tray selection; only then can an icon embed.
panel_id() { xwininfo -root -tree | awk '/\("panel" "trayer"\)/ {print $1; exit}'; }
has_panel() { [ -n "$(panel_id)" ]; }
wait_until "trayer's panel" has_panel
PANEL=$(panel_id)
# A window of class tessik inside the panel is the app's icon.
embedded() { xwininfo -id "$PANEL" -tree | grep -q '("tessik" "tessik")'; }
not_embedded() { ! embedded; }

python3 - "$APPHOME/preferences.json" <<'PY'
import json, sys
json.dump({"version": 1, "config": json.dumps({"appSettingProps": {"silentLaunch": True}})}, open(sys.argv[1], "w"))
PY
start_bg app "$TESSIK"
APP=$LAST_PID
wait_until "the icon embeds in the tray" embedded
kill -0 "$APP" || fail "the app went away"

kill -TERM "$APP"
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
wait_until "the icon leaves the tray" not_embedded
echo PASS
