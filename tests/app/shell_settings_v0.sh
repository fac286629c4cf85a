#!/usr/bin/env bash
# Settings of the old format carried over by a real start: the scripts, rules and profiles of a
# version 0 document become database rows and files under new ids, the old engine overrides
# join the settings, "version" becomes 1; the profile whose file was missing is due and is
# downloaded again from a local origin once the core has checked it. No desktop is named.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
TESSIK=$1
need Xvfb sqlite3 python3 protoc perl
start_xvfb
ship_geo_data

mkdir -p "$WORK/served"
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' >"$WORK/served/sub.yaml"
start_peer origin http "$WORK/served"
MIXED=$(free_port)

python3 - "$APPHOME/preferences.json" "$PEER_PORT" "$MIXED" <<'PY'
import json, sys
path, origin, mixed = sys.argv[1], sys.argv[2], int(sys.argv[3])
old = {
    "appSetting": {"silentLaunch": True, "autoRun": False},
    "proxiesStyle": {},
    "currentProfileId": "p1",
    "scripts": [],
    "scriptProps": {"scripts": [{"id": "s1", "label": "Tidy", "content": "function main(c) { return c; }"}]},
    "rules": [{"id": "s1", "value": "DOMAIN,shared.example,DIRECT"}],
    "profiles": [{
        "id": "p1", "label": "Home", "url": f"http://127.0.0.1:{origin}/sub.yaml",
        "autoUpdate": True, "autoUpdateDuration": 86400000000,
        "overwrite": {"type": "standard",
                      "standardOverwrite": {"disabledRuleIds": ["s1", "ghost"]}},
    }],
}
json.dump({"config": json.dumps(old), "korvex_config": json.dumps({"mixed-port": mixed})},
          open(path, "w"))
PY

db() { sqlite3 "$APPHOME/database.sqlite" "$1" 2>/dev/null; }
converted() { [ "$(db "SELECT count(*) FROM profiles")" = 1 ]; }
start_bg app "$TESSIK"
APP=$LAST_PID
wait_until "the profile row" converted
PROFILE=$(db "SELECT id FROM profiles")
SCRIPT=$(db "SELECT id FROM scripts WHERE label = 'Tidy'")
[ -n "$SCRIPT" ] || fail "no script row"
[ "$(db "SELECT id FROM rules")" = "$SCRIPT" ] || fail "the shared old id did not stay shared"
[ "$(db "SELECT group_concat(ifnull(profile_id, '-') || ':' || ifnull(scene, '-'), ' ') FROM profile_rule_mapping ORDER BY id")" = "-:- $PROFILE:disabled" ] ||
  fail "links: $(db "SELECT * FROM profile_rule_mapping")"
[ "$(cat "$APPHOME/scripts/$SCRIPT.js")" = "function main(c) { return c; }" ] || fail "script file"

# The old profile file was missing: the profile is due, and the download replaces nothing
# until the core has accepted it.
downloaded() { cmp -s "$WORK/served/sub.yaml" "$APPHOME/profiles/$PROFILE.yaml"; }
wait_until "the profile downloaded" downloaded
updated() { [ -n "$(db "SELECT last_update_date FROM profiles WHERE id = $PROFILE")" ]; }
wait_until "the update date stored" updated

kill -TERM "$APP"
rc=0
wait "$APP" || rc=$?
[ "$rc" -eq 0 ] || { tail -30 "$WORK/app.err" >&2; fail "exit code $rc"; }
python3 - "$APPHOME/preferences.json" "$PROFILE" "$MIXED" <<'PY' || fail "stored settings"
import json, sys
doc = json.load(open(sys.argv[1]))
config = json.loads(doc["config"])
assert doc["version"] == 1, doc.get("version")
assert "korvex_config" not in doc
assert config["currentProfileId"] == int(sys.argv[2]), config["currentProfileId"]
assert config["patchKorvexConfig"]["mixed-port"] == int(sys.argv[3])
PY
ls "$APPHOME"/config.v0-*.json >/dev/null || fail "the old document was not kept"
echo PASS
