#!/usr/bin/env bash
# Start-up that cannot go on, on a real X server: a database of another schema version shows
# "Init Failed" and is left untouched, and a signal ends that screen with 0; a directory where
# the preferences file belongs is kept aside. No desktop is named.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
need Xvfb xwininfo sqlite3
start_xvfb

window_shown() { xwininfo -name "$1" 2>/dev/null | grep -q "Map State: IsViewable"; }
end_with_zero() {
  kill -TERM "$1"
  local rc=0
  wait "$1" || rc=$?
  [ "$rc" -eq 0 ] || { grep -v "^    #" "$WORK"/app*.err | tail -30 >&2; grep -A8 "Direct leak" "$WORK"/app*.err | head -40 >&2; fail "$2: exit code $rc"; }
}

sqlite3 "$APPHOME/database.sqlite" "CREATE TABLE kept (x); INSERT INTO kept VALUES (1); PRAGMA user_version = 2;"
start_bg app1 "$TESSIK"
wait_until "Init Failed" window_shown "Init Failed"
end_with_zero "$LAST_PID" "init failure"
[ "$(sqlite3 "$APPHOME/database.sqlite" "PRAGMA user_version; SELECT x FROM kept;" | tr '\n' ' ')" = "2 1 " ] ||
  fail "the database of another version was changed"

# A directory where the preferences file belongs is moved aside whole (the store starts
# empty), so the start goes on and the user's files in it stay.
rm "$APPHOME/database.sqlite"
mkdir "$APPHOME/preferences.json"
touch "$APPHOME/preferences.json/mine"
start_bg app2 "$TESSIK"
wait_until "the window after a moved-aside store" window_shown "Selvane网络加速器"
end_with_zero "$LAST_PID" "start with a moved-aside store"
ls "$APPHOME"/preferences.json.broken-*/mine >/dev/null 2>&1 || fail "the user's directory was not kept"
echo PASS
