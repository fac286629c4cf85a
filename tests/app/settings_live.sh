#!/usr/bin/env bash
# The basic configuration's live switches as the core sees them, on a real X server with the
# real core behind a tee (tests/app/core_tee.py) that records every action the app sends:
# one switch of IPv6, AllowLan, Unified delay, Find process or TCP concurrent, a new mixed port
# and a new log level each give exactly one "updateConfig" carrying the new value, and twenty
# taps of AllowLan within 600 ms give one, carrying the final value, and one save of the
# preferences. A hosts entry, a keep-alive interval, Append System DNS and the geodata loader
# start no setup; the next one (a profile switch) writes them into config.yaml, and the
# core's DNS answers the entry. A DNS tile gives
# exactly one "setupConfig" once the override is on: "Use hosts" off stops the hosts answer. DNS Reset, declined,
# changes nothing; confirmed, it gives one setup whose DNS section is the default one again,
# the nameserver policy's order included. With "Only statistics proxy" on, the app asks the
# core for the proxies' traffic alone. The tee stands where the app looks for the core,
# beside a copy of the app. Argument: the tessik executable; the real core is found beside the
# build's. With TESSIK_CONFIG_KEY and TESSIK_CONFIG_IV (the build's) config.yaml is read back.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/settings_lib.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xdotool sqlite3 python3 dig openssl base64
# Within ctest's 300 s, with time left for the clean-up.
RUN_DEADLINE=$((SECONDS + 270))
behind_tee "$TESSIK"

MIXED=$(free_port)
DNS=$(free_port)
# The profiles have no DNS section of their own, so the app's is written with the override off
# (and the hosts stay editable). The DNS section differs from the default one in several
# fields; one policy value names two nameservers.
python3 - "$APPHOME/preferences.json" "$MIXED" "$DNS" <<'PY'
import json, sys
path, port, dns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
json.dump({"version": 1, "config": json.dumps({
    "currentProfileId": 1,
    "appSettingProps": {"autoRun": True, "silentLaunch": False, "autoCheckUpdate": False},
    "networkProps": {"systemProxy": False},
    "overrideDns": False,
    "windowProps": {"width": 900, "height": 760, "left": 10, "top": 10},
    "patchKorvexConfig": {"mixed-port": port, "dns": {
        "listen": "127.0.0.1:%d" % dns, "prefer-h3": True, "ipv6": False,
        "fallback": ["tls://127.0.0.1:853"], "fake-ip-range": "198.19.0.1/16",
        "nameserver-policy": {"+.corp.test": "127.0.0.1:1, 127.0.0.2:1;",
                              "www.baidu.com": "114.114.114.114"},
        "fallback-filter": {"geoip-code": "US", "domain": []}}},
})}, open(path, "w"))
PY
start_xvfb
start_atspi
signed_in
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' | add_profile "$WORK/bin/tessik"
sqlite3 "$APPHOME/database.sqlite" "INSERT INTO profiles (id, label, url, overwrite_type, auto_update_duration_millis, auto_update, selected_map, unfold_set) VALUES (2, 'second', '', 'standard', 0, 0, '{}', '[]');"
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' >"$APPHOME/profiles/2.yaml"
ship_geo_data
: >"$TESSIK_TEE_LOG"
# Every save of the preferences (a temporary file renamed over the document).
start_bg writes python3 "$HERE_APP/settings_writes.py" "$APPHOME/preferences.json" "$WORK/writes.log"
wait_until "the preferences watch" grep -q ready "$WORK/writes.out"
saves() { [ -f "$WORK/writes.log" ] && wc -l <"$WORK/writes.log" || echo 0; }

start_behind_tee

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
# The app's own clock: while the proxy runs, its periodic task asks the core for the traffic
# each second, through the tee. Two more asks than before a step mean the app's event loop has
# run a second and more since, past the debounce (600 ms) of anything the step left pending,
# however slowly the machine runs the app; a fixed span of the script's clock would not.
asks() { grep -c '"method": "getTraffic"' "$TESSIK_TEE_LOG" || true; }
# app_second_after: waits for two more asks than now.
app_second_after() {
  local from
  from=$(asks)
  two_more_asks() { [ "$(asks)" -ge $((from + 2)) ]; }
  wait_until "two periodic asks of the app" two_more_asks
}
# quiet_for KEY COUNT: no further update of KEY within the debounce and a second more.
quiet_for() {
  app_second_after
  [ "$(updates "$1" | cut -d' ' -f1)" = "$2" ]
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
# Twenty taps within 600 ms: one update, with the value after the last (AllowLan on again),
# and one save of the preferences.
before=$(updates allow-lan | cut -d' ' -f1)
saved=$(saves)
read -r X Y < <(A where AllowLan "check box")
start=$(date +%s%N)
xdotool mousemove "$X" "$Y" click --repeat 20 --delay 25 1
elapsed=$((($(date +%s%N) - start) / 1000000))
[ "$elapsed" -lt 600 ] || skip "the twenty taps took ${elapsed} ms on this machine"
until_ok "one updateConfig for the burst" one_more allow-lan "$before" true
quiet_for allow-lan $((before + 1)) || fail "the burst gave more than one updateConfig"
[ "$(saves)" -eq $((saved + 1)) ] ||
  fail "the burst saved the preferences $(($(saves) - saved)) times, not once"

setups() { grep -c '"method": "setupConfig"' "$TESSIK_TEE_LOG" || true; }
# no_setup_for WHAT COUNT: no further setup within the debounce and a second more.
no_setup_for() {
  app_second_after
  [ "$(setups)" -eq "$2" ] || fail "$1 started $(($(setups) - $2)) setups"
}
# A new mixed port through the ports dialog: one update carrying it.
before=$(updates mixed-port | cut -d' ' -f1)
NEW=$(free_port)
submit_mixed_port "$NEW"
until_ok "one updateConfig carrying the new mixed port" one_more mixed-port "$before" "$NEW"
quiet_for mixed-port $((before + 1)) || fail "the new mixed port gave more than one updateConfig"
# A hosts entry through the map editor and a keep-alive interval: no setup now.
setup_count=$(setups)
A click Hosts
until_ok "the hosts editor" A has Add "push button"
A click Add "push button"
until_ok "the entry dialog" A has Key text
A click Key text
xdotool type --delay 5 shop.test
A click Value text
xdotool type --delay 5 10.7.7.7
A click Submit
entry_shown() { A names | grep -q "^list item: 'shop.test"; }
until_ok "the entry in the editor" entry_shown
xdotool key --window "$WID" Escape
until_ok "the basic configuration again" A has "Tcp keep alive interval"
A click "Tcp keep alive interval"
until_ok "the keep-alive dialog" A has "Tcp keep alive interval" text
A click "Tcp keep alive interval" text
xdotool key --window "$WID" ctrl+a
xdotool type --delay 5 45
xdotool key --window "$WID" Return
stored() {
  python3 - "$APPHOME/preferences.json" <<'PY'
import json, sys
k = json.loads(json.load(open(sys.argv[1]))["config"])["patchKorvexConfig"]
sys.exit(0 if k.get("hosts") == {"shop.test": "10.7.7.7"} and k.get("keep-alive-interval") == 45
         else 1)
PY
}
until_ok "the hosts entry and the interval stored" stored
no_setup_for "a hosts entry or a keep-alive interval" "$setup_count"
# The last tiles, once the page is scrolled to its end.
to_the_end
switch "Find process" find-process-mode '"off"'
switch "TCP concurrent" tcp-concurrent false
# Append System DNS and the geodata loader wait for the next setup too.
setup_count=$(setups)
A click "Append System DNS" "check box"
A click "Geo Low Memory Mode" "check box"
no_setup_for "Append System DNS or the geodata loader" "$setup_count"
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Advanced configuration"

# The log level on the developer page (developer mode unlocked on the About badge, as it is
# off at every start): one update carrying it.
unlock_developer_mode
to_the_end
until_ok "the developer entry" A has "Developer mode"
A click "Developer mode"
until_ok "the developer page" A has LogLevel
before=$(updates log-level | cut -d' ' -f1)
A click LogLevel
until_ok "the log levels" A has info "radio button"
A click info "radio button"
until_ok "one updateConfig carrying the log level" one_more log-level "$before" '"info"'
quiet_for log-level $((before + 1)) || fail "the log level gave more than one updateConfig"
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Advanced configuration"

# config.yaml as the core reads it, as JSON (the build's key decodes it).
config_json() {
  local key iv
  key=$(printf %s "$TESSIK_CONFIG_KEY" | od -An -tx1 | tr -d ' \n')
  iv=$(printf %s "$TESSIK_CONFIG_IV" | od -An -tx1 | tr -d ' \n')
  base64 -d "$APPHOME/config.yaml" | openssl enc -d -aes-128-cbc -K "$key" -iv "$iv" |
    base64 -d | python3 -c 'import json, sys, yaml; print(json.dumps(yaml.safe_load(sys.stdin)))'
}
# config_has PYTHON-EXPRESSION: the expression holds of the written configuration `c`.
config_has() {
  config_json | python3 -c 'import json, sys; c = json.load(sys.stdin); sys.exit(0 if eval(sys.argv[1]) else 1)' "$1"
}
READBACK=${TESSIK_CONFIG_KEY:+yes}
# The profile switch is the next setup: it writes the hosts entry and the interval, and the
# policy value of two nameservers as a list.
setup_count=$(setups)
A click Profiles
until_ok "the profiles" A has second
A click second
one_setup() { [ "$(setups)" -eq $((setup_count + 1)) ]; }
until_ok "the setup of the second profile" one_setup
xdotool key --window "$WID" Escape
if [ -n "$READBACK" ]; then
  until_ok "the hosts entry in config.yaml" config_has 'c["hosts"] == {"shop.test": "10.7.7.7"}'
  config_has 'c["keep-alive-interval"] == 45' || fail "the interval is not in config.yaml"
  config_has 'c["geodata-loader"] == "standard"' || fail "the geodata loader is not in config.yaml"
  config_has 'c["dns"]["nameserver"].count("system://") == 1' ||
    fail "the system resolver is not in config.yaml once"
  config_has 'c["dns"]["nameserver-policy"]["+.corp.test"] == ["127.0.0.1:1", "127.0.0.2:1"]' ||
    fail "the policy of two nameservers is not a two-item list in config.yaml"
fi
answers() { [ "$(dig +short +time=1 +tries=1 @127.0.0.1 -p "$DNS" shop.test A)" = "$1" ]; }
until_ok "the hosts entry from the core's DNS" answers 10.7.7.7

# A DNS tile: exactly one new setup of the core, and no live update. "Use hosts" off: the
# hosts entry no longer answers (a fake address does); on again, it does. (With the hosts in
# use under the override, the hosts tile shows them masked; they were entered before.)
A click Settings
until_ok "the tools page" A has "Advanced configuration"
A click "Advanced configuration"
until_ok "the advanced configuration page" A has DNS
A click DNS
until_ok "the DNS page" A has "Use system hosts"
# dns_tile TITLE: one tap of the tile's switch gives exactly one setup.
dns_tile() {
  setup_count=$(setups)
  A click "$1" "check box"
  until_ok "one setupConfig for $1" one_setup
  no_setup_for "$1" $((setup_count + 1))
}
# The override first: with it off, a DNS edit waits for the next setup, like the hosts.
dns_tile "Override Dns"
dns_tile "Use system hosts"
dns_tile "Use hosts"
not_hosts() { ! answers 10.7.7.7; }
until_ok "no hosts answer with Use hosts off" not_hosts
dns_tile "Use hosts"
until_ok "the hosts answer back" answers 10.7.7.7

# DNS Reset: declined, nothing; confirmed, one setup with the default DNS section.
setup_count=$(setups)
A click Reset "push button"
until_ok "the reset question" A has "Make sure to reset"
A click Cancel "push button"
no_setup_for "a declined reset" "$setup_count"
A click Reset "push button"
until_ok "the reset question" A has "Make sure to reset"
A click Confirm "push button"
until_ok "one setupConfig for the reset" one_setup
no_setup_for "the reset" $((setup_count + 1))
if [ -n "$READBACK" ]; then
  defaults_back() {
    config_json | python3 -c '
import json, sys
d = json.load(sys.stdin)["dns"]
want = {
    "enable": True, "prefer-h3": False, "use-hosts": True, "use-system-hosts": True,
    "respect-rules": False, "ipv6": True, "default-nameserver": ["223.5.5.5"],
    "enhanced-mode": "fake-ip", "fake-ip-range": "198.18.0.1/16",
    "fake-ip-filter": ["*.lan", "localhost.ptlogin2.qq.com"],
    # The profile has no DNS of its own: the system resolver comes last.
    "nameserver": ["https://doh.pub/dns-query", "https://dns.alidns.com/dns-query", "system://"],
    "fallback": ["tls://8.8.4.4", "tls://1.1.1.1"],
    "proxy-server-nameserver": ["https://doh.pub/dns-query"],
    "fallback-filter": {"geoip": True, "geoip-code": "CN", "geosite": ["gfw"],
                        "ipcidr": ["240.0.0.0/4"],
                        "domain": ["+.google.com", "+.facebook.com", "+.youtube.com"]},
}
policy = [("www.baidu.com", "114.114.114.114"), ("+.internal.crop.com", "10.0.0.1"),
          ("geosite:cn", "https://doh.pub/dns-query")]
wrong = [k for k, v in want.items() if d.get(k) != v]
if list(d.get("nameserver-policy", {}).items()) != policy:
    wrong.append("nameserver-policy")
# The listener is the default port (on every address, as AllowLan is on).
if not str(d.get("listen", "")).endswith(":1053"):
    wrong.append("listen")
print(" ".join(wrong))
sys.exit(1 if wrong else 0)'
  }
  until_ok "the default DNS section in config.yaml" defaults_back
fi
# Only statistics proxy: the traffic the app asks of the core is the proxies' alone.
xdotool key --window "$WID" Escape
until_ok "the advanced configuration page" A has Network
xdotool key --window "$WID" Escape
until_ok "the tools page" A has "Advanced configuration"
to_the_end
until_ok "the application entry" A has Application
A click Application
until_ok "the application page" A has "Only statistics proxy"
traffic_asks() {
  python3 - "$TESSIK_TEE_LOG" "$1" <<'PY'
import json, sys
asks = [e["data"] for e in map(json.loads, open(sys.argv[1])) if e["method"] == "getTraffic"]
print(sum(1 for d in asks if d in (True, "true")) if sys.argv[2] == "only" else len(asks))
PY
}
[ "$(traffic_asks only)" = 0 ] || fail "the traffic was asked for the proxies alone before"
A click "Only statistics proxy" "check box"
only_proxies() { [ "$(traffic_asks only)" -gt 0 ]; }
until_ok "the traffic asked for the proxies alone" only_proxies
echo "settings live: ok"
