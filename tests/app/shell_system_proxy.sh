#!/usr/bin/env bash
# The app and the desktop's proxy setting, end to end: `tessik` with its real core, in a
# private desktop session (own XDG directories and session bus, so gsettings/kwriteconfig5
# write files under the test's directory and never the machine's). The user's own setting
# ('auto' with a script URL) must come back after every kind of end: SIGTERM, kill -9 of the
# app (the guard restores), of app and guard (the next start restores, keeping a key the user
# changed meanwhile) and of the core.
# Arguments: the tessik executable, the desktop (GNOME or KDE).
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/settings_desktop.sh"
TESSIK=$1
DESKTOP=$2
need dbus-daemon curl python3 sqlite3
case "$DESKTOP" in
  GNOME) need gsettings ;;
  KDE) need kwriteconfig5 kreadconfig5 ;;
  *) fail "unknown desktop $DESKTOP" ;;
esac

export XDG_CURRENT_DESKTOP="$DESKTOP" GSETTINGS_BACKEND=dconf QT_QPA_PLATFORM=offscreen
JOURNAL="$APPHOME/system-proxy.journal.json"

# The bus starts after the variables above, so dconf (activated by it) writes our files.
start_bg bus dbus-daemon --session --nofork --nopidfile --address="unix:path=$WORK/bus" --print-address=1
export DBUS_SESSION_BUS_ADDRESS="$(first_line "$WORK/bus.out")"

# A failure shows what the app said.
fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$WORK"/app*.err; do
    [ -e "$f" ] && { echo "--- $f" >&2; grep -v '^    #' "$f" | tail -n 15 >&2 || true; }
  done
  exit 1
}

# ---- the desktop, as the user and as a check ----
is_user_setting() {
  if [ "$DESKTOP" = GNOME ]; then
    [ "$(gsettings get org.gnome.system.proxy mode)" = "'auto'" ] &&
      [ "$(gsettings get org.gnome.system.proxy.http host)" = "''" ]
  else
    [ "$(kio ProxyType)" = 2 ] && [ -z "$(kio httpProxy)" ]
  fi
}
read_port() {
  if [ "$DESKTOP" = GNOME ]; then
    gsettings get org.gnome.system.proxy.http port
  else
    kio httpProxy | sed 's/.* //'
  fi
}
user_changes_bypass() {
  if [ "$DESKTOP" = GNOME ]; then
    gsettings set org.gnome.system.proxy ignore-hosts "['mine.example']"
  else
    kiow NoProxyFor mine.example
  fi
}
bypass_is_users() {
  if [ "$DESKTOP" = GNOME ]; then
    [ "$(gsettings get org.gnome.system.proxy ignore-hosts)" = "['mine.example']" ]
  else
    [ "$(kio NoProxyFor)" = mine.example ]
  fi
}
not() { ! "$@"; }
core_of() { ps -o pid=,args= --ppid "$1" | awk '/tessikCore/ {print $1}'; }
guard_of() { ps -o pid=,args= --ppid "$1" | awk '/--system-proxy-guard/ {print $1}'; }

MIXED=$(free_port)

# A settings document: the start decision, the system-proxy switch, the mixed port, a profile.
write_settings() {
  local autorun=$1
  python3 - "$APPHOME/preferences.json" "$autorun" "$MIXED" <<'PY'
import json, sys
path, autorun, port = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
try:
    doc = json.load(open(path))
except FileNotFoundError:
    doc = {}
doc["config"] = json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": autorun, "silentLaunch": True},
    "networkProps": {"systemProxy": True, "enableProxyGuard": True, "proxyGuardDuration": 5},
    "patchKorvexConfig": {"mixed-port": port},
})
doc["version"] = 1
json.dump(doc, open(path, "w"))
PY
}

APP=""
start_app() {
  start_bg "app$1" "$TESSIK"
  APP=$LAST_PID
}
stop_app() {
  kill -TERM "$APP"
  local rc=0
  wait "$APP" || rc=$?
  [ "$rc" -eq 0 ] || fail "the app exited with $rc on SIGTERM: $(tail -5 "$WORK/app$1.err")"
}

# ---- a first run makes the database; a profile goes in as the user's would ----
user_setting
# dconf's service was activated by our bus: stop it by its PID before the directory goes.
BUS=${PIDS[0]}
DCONF=$(ps -o pid= --ppid "$BUS" | tr -d ' ' | head -n 1 || true)
stop_dconf() {
  local rc=$? i
  if [ -n "$DCONF" ]; then
    kill -TERM "$DCONF" 2>/dev/null || true
    for i in $(seq 1 100); do kill -0 "$DCONF" 2>/dev/null || break; sleep 0.05; done
  fi
  cleanup "$rc"
}
trap stop_dconf EXIT
is_user_setting || fail "the user's own setting did not take"
write_settings 0
start_app 0
has_schema() { sqlite3 "$APPHOME/database.sqlite" "SELECT count(*) FROM profiles" >/dev/null 2>&1; }
wait_until "database" has_schema
stop_app 0
sqlite3 "$APPHOME/database.sqlite" "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, auto_update, selected_map, unfold_set) VALUES (1, 'local', '', 'standard', 0, 0, '{}', '[]');"
mkdir -p "$APPHOME/profiles"
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' >"$APPHOME/profiles/1.yaml"
ship_geo_data
is_user_setting || fail "a run without the proxy changed the desktop"

python3 -m http.server --bind 127.0.0.1 0 >"$WORK/origin.out" 2>&1 &
PIDS+=("$!")
wait_until "origin" grep -q "port" "$WORK/origin.out"
ORIGIN=$(sed -n 's/.* port \([0-9]*\) .*/\1/p' "$WORK/origin.out" | head -1)

write_settings 1

# ---- on, curl through the port the desktop names, guard against an outside change ----
start_app 1
wait_until "the desktop points at $MIXED" points_at "$MIXED"
test -f "$JOURNAL" || fail "no journal while the desktop points at the app"
PORT=$(read_port)
# The port the desktop names is the core's proxy: through it, DIRECT reaches the origin.
proxy_answers() {
  local code
  code=$(curl -s -m 5 -x "http://127.0.0.1:$PORT" -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ORIGIN/" || true)
  [ "$code" = 200 ]
}
wait_until "the mixed port answers" proxy_answers
outside_change
wait_until "the proxy guard puts it back" points_at "$MIXED"
CORE=$(core_of "$APP")
stop_app 1
# The exit gives StopProxy 2 s; on a loaded machine the guard finishes what it could not.
wait_until "SIGTERM gives the user's setting back" is_user_setting
wait_until "the journal goes after a clean exit" test ! -e "$JOURNAL"
wait_until "the core ends with the app" gone "$CORE"

# ---- kill -9 of the app: the guard restores ----
start_app 2
wait_until "pointed again" points_at "$MIXED"
GUARD=$(guard_of "$APP")
CORE=$(core_of "$APP")
kill -KILL "$APP"
wait "$APP" 2>/dev/null || true
wait_until "the guard restores" is_user_setting
wait_until "the guard ends" gone "$GUARD"
test ! -e "$JOURNAL" || fail "the guard left its journal"
kill -KILL "$CORE" 2>/dev/null || true

# ---- kill -9 of app and guard: the next start restores, keeping the user's new bypass ----
start_app 3
wait_until "pointed again" points_at "$MIXED"
GUARD=$(guard_of "$APP")
CORE=$(core_of "$APP")
# Held first: a running app sees its guard end and starts a new one, which would restore the
# setting, if the scheduler lets it run between the two kills.
kill -STOP "$APP"
kill -KILL "$GUARD" "$APP"
wait "$APP" 2>/dev/null || true
kill -KILL "$CORE" 2>/dev/null || true
points_at "$MIXED" || fail "nothing was left to restore"
user_changes_bypass
write_settings 0
start_app 4
wait_until "the next start restores" test ! -e "$JOURNAL"
is_user_setting || fail "the next start did not restore"
bypass_is_users || fail "the key the user changed was overwritten"
stop_app 4

# ---- kill -9 of the core: restored while it is gone ----
write_settings 1
start_app 5
wait_until "pointed again" points_at "$MIXED"
kill -KILL "$(core_of "$APP")"
wait_until "restored while the core is gone" is_user_setting
stop_app 5
is_user_setting || fail "the exit after a lost core changed the desktop"
echo "PASS"
