#!/usr/bin/env bash
# The desktop's look reaches the app at start: the portal's accent colour seeds the palette and
# its text size scales the text (clamped); the stored locale picks the catalogue. Then the same
# without a portal: the default seed, the desktop's scale of 1 and the platform's locale. A
# private session bus carries a python3 portal; no desktop is named, so the desktop's proxy
# setting is never touched.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
need dbus-daemon python3
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unset LC_ALL LC_MESSAGES LC_NUMERIC LANGUAGE
export QT_QPA_PLATFORM=offscreen LANG=ja_JP.UTF-8

start_bg bus dbus-daemon --session --nofork --nopidfile --address="unix:path=$WORK/bus" --print-address=1
export DBUS_SESSION_BUS_ADDRESS="$(first_line "$WORK/bus.out")"
# Debian's interpreter: the D-Bus and GLib bindings are its packages.
start_bg portal /usr/bin/python3 "$HERE_APP/../../app/ui/testdata/fake_portal.py" 1 accent=0.2,0.4,0.6 text-scale=2.0
PORTAL=$LAST_PID
wait_until "the portal" grep -q ready "$WORK/portal.out"

settings() {
  python3 - "$APPHOME/preferences.json" "$1" <<'PY'
import json, sys
app = {"silentLaunch": True}
if sys.argv[2]:
    app["locale"] = sys.argv[2]
json.dump({"version": 1, "config": json.dumps({"appSettingProps": app})}, open(sys.argv[1], "w"))
PY
}

# run NAME LOCALE: starts the app and waits for its appearance lines, then ends it.
run() {
  settings "$2"
  start_bg "$1" "$TESSIK"
  local app=$LAST_PID
  wait_until "$1: the locale line" grep -q '^\[APP\] locale: ' "$WORK/$1.err"
  kill -TERM "$app"
  local rc=0
  wait "$app" || rc=$?
  [ "$rc" -eq 0 ] || fail "$1: SIGTERM exit code $rc"
}
expect_line() {
  grep -qxF "$2" "$WORK/$1.err" || { grep '^\[APP\]' "$WORK/$1.err" >&2; fail "$1: no line '$2'"; }
}

run with_portal zh_TW
expect_line with_portal "[APP] appearance: accent #336699, text scale 1.4"
expect_line with_portal "[APP] locale: zh_TW"

kill "$PORTAL"
wait "$PORTAL" 2>/dev/null || true
run without_portal ""
expect_line without_portal "[APP] appearance: accent #1976D2, text scale 1"
expect_line without_portal "[APP] locale: ja"
echo PASS
