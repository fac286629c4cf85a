#!/usr/bin/env bash
# The update check in the running app, on a real X server: the remote configuration (from the
# stand-in panel, named by the run-time override of the sources) offers a newer version, and
# the app opens its update dialog. The screenshot is kept in $SCREENSHOT_DIR when set.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/../app/lib.sh"
TESSIK=$1
need Xvfb xwininfo python3 import
start_xvfb
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

python3 - "$WORK/routes.json" <<'PY'
import json, sys
config = {"host_source": "x", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [], "Carousel": [],
          "appUpdate": {"version": "99.1.0", "body": "Faster lines.\nFewer clicks.",
                        "download_url": "https://downloads.example/tessik"}}
json.dump({"GET /cfg": {"text": json.dumps(config)}}, open(sys.argv[1], "w"))
PY
start_bg standin python3 "$here/standin.py" --routes "$WORK/routes.json"
port="$(first_line "$WORK/standin.out")"
export TESSIK_PANEL_CONFIG_SOURCES="http://127.0.0.1:$port/cfg"

window_shown() { xwininfo -name "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
start_bg app "$TESSIK"
app=$LAST_PID
wait_until "the update dialog" window_shown "Discover the new version"
if [ -n "${SCREENSHOT_DIR:-}" ]; then
  mkdir -p "$SCREENSHOT_DIR"
  import -window root "$SCREENSHOT_DIR/update_dialog.png"
fi
grep -q '"GET", "path": "/cfg"\|"path": "/cfg"' <(curl -s "http://127.0.0.1:$port/__standin/log") ||
  fail "the configuration source was not asked"
kill -TERM "$app"
wait "$app" || true
echo PASS
