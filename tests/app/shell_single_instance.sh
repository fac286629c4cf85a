#!/usr/bin/env bash
# One app per user, on a real X server: a second start hands over and exits 0, and the first
# (launched silently, no window) becomes viewable; a start with another runtime directory
# stops at the lock with 0; after kill -9 nothing stale blocks the next start. No desktop is
# named, so the desktop's proxy setting is never touched.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
need Xvfb xwininfo python3
start_xvfb

children_of() { ps -o pid= --ppid "$1" | tr -d ' '; }
# The app's top-level window (class "tessik") is mapped.
viewable() {
  local id
  for id in $(xwininfo -root -tree | awk '/"tessik" "tessik"/ {print $1}'); do
    xwininfo -id "$id" | grep -q "Map State: IsViewable" && return 0
  done
  return 1
}

python3 - "$APPHOME/preferences.json" <<'PY'
import json, sys
json.dump({"version": 1, "config": json.dumps({"appSettingProps": {"silentLaunch": True}})}, open(sys.argv[1], "w"))
PY

start_bg app1 "$TESSIK"
FIRST=$LAST_PID
wait_until "the first instance listens" test -S "$XDG_RUNTIME_DIR/tessik"
viewable && fail "a silent launch showed its window"

# A second start hands its arguments over and exits 0; the first shows its window.
rc=0
timeout 30 "$TESSIK" --show >"$WORK/second.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { cat "$WORK/second.out" >&2; fail "the second start exited with $rc"; }
wait_until "the first instance's window is viewable" viewable
kill -0 "$FIRST" || fail "the first instance went away"

# Another runtime directory: no socket to find, so it stops at the lock, with 0.
mkdir -p "$WORK/run2" && chmod 700 "$WORK/run2"
rc=0
XDG_RUNTIME_DIR="$WORK/run2" timeout 30 "$TESSIK" >"$WORK/third.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "a start held off by the lock exited with $rc"
test ! -e "$WORK/run2/tessik" || fail "a start held off by the lock left a socket"

# kill -9: the socket file and the lock stay behind; neither blocks the next start.
KIDS=$(children_of "$FIRST")
kill -KILL "$FIRST"
wait "$FIRST" 2>/dev/null || true
for pid in $KIDS; do wait_until "the first instance's child $pid ends" gone "$pid"; done
test -S "$XDG_RUNTIME_DIR/tessik" || fail "expected the dead run's socket file"
python3 - "$APPHOME/preferences.json" <<'PY'
import json, sys
json.dump({"version": 1, "config": json.dumps({"appSettingProps": {"silentLaunch": False}})}, open(sys.argv[1], "w"))
PY
start_bg app2 "$TESSIK"
NEXT=$LAST_PID
# Its window comes after it listens: from then on a start must hand over, not run.
wait_until "the next start's window is viewable" viewable
rc=0
timeout 30 "$TESSIK" --show >"$WORK/fourth.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "the start after a kill -9 did not serve a second start ($rc)"
kill -0 "$NEXT" || fail "the next instance went away"
kill -TERM "$NEXT"
rc=0
wait "$NEXT" || rc=$?
[ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
echo PASS
