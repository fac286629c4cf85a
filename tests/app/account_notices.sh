#!/usr/bin/env bash
# The panel's notices as a signed-in user meets them, on a real X server: the dashboard's notice
# line shows the newest shown notice, the notice tagged for the product pops up once, a tap opens the notice centre beside it with the shown
# notices in the panel's order (a hidden one left out), a card expands into its rich text with
# a picture the panel cannot serve, and Refresh or a pull at the list's top asks the panel again
# once 2 seconds have passed. Of a notice's links only the web address reaches the desktop's
# opener (a recording xdg-open first on PATH).
# Photographed: the pop-up, the dashboard with its line, the centre with an expanded card.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/account_drag.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool python3 curl secret-tool
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS"

start_xvfb
start_atspi
signed_in
PANEL=${TESSIK_PANEL_CONFIG_SOURCES%/cfg}
python3 - "$PANEL" "$WORK/links-routes.json" >"$WORK/notice-routes.json" <<'PY'
import json, sys
panel = sys.argv[1]
ok = lambda data: {"json": {"data": data}}
notices = [
    {"show": 1, "title": "Maintenance tonight", "created_at": 1750000000,
     "content": "**Servers** restart at 02:00.\n\n| Line | Down |\n|---|---|\n| HK | 10 min |\n\n"
                "![map](" + panel + "/missing.png)"},
    {"show": 0, "title": "Hidden notice", "content": "never listed"},
    {"show": 1, "title": "Holiday offer", "tags": ["Fenwix"],
     "content": "## Half price\n\n- all plans\n- until Sunday\n\n> renew early"},
    {"show": True, "title": "New lines", "created_at": 1750086400,
     "content": "<p>Two new lines in Tokyo.</p>", "img_url": panel + "/missing-cover.png"},
    {"show": 1, "title": "Useful links",
     "content": "Read the links below with care.\n\n[passwords](file:///etc/passwd) "
                "[page](docs/page.html) [part](#part) [site](https://example.test/notice)"},
]
# The notice with links comes with a later load.
json.dump({"GET /api/v1/user/notice/fetch": ok(notices)}, open(sys.argv[2], "w"))
print(json.dumps({"GET /api/v1/user/notice/fetch": ok(notices[:-1]),
                  "GET /api/v1/user/info": ok({"email": "john@example.com"})}))
PY
curl -sS -X POST --data-binary "@$WORK/notice-routes.json" "$PANEL/__standin/routes" >/dev/null \
  || fail "the stand-in panel took no routes"
# The desktop's opener: records what it is handed.
mkdir -p "$WORK/bin"
cat >"$WORK/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$WORK/opened.txt"
SH
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"
fetches() { curl -sS "$PANEL/__standin/log" | grep -o '/api/v1/user/notice/fetch' | wc -l; }

start_bg app "$TESSIK"
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
xdotool windowsize "$WID" 1000 700
until_ok "the dashboard" A has Start
wait_until "the subscription check" check_done "$WORK/app.err"
until_ok "the notice line" A has "Notice center"
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }
until_ok "the notice pop-up" A has "Holiday offer"
shot notice_popup
A click Close
until_ok "the pop-up closed" eval '! A has "Holiday offer"'
shot notice_bar
before=$(fetches)

A click "Notice center"
opened=$SECONDS
until_ok "the first notice" A has "Maintenance tonight"
until_ok "the second notice" A has "New lines"
until_ok "the product's notice" A has "Holiday offer"
! A has "Hidden notice" || fail "a notice with show 0 is listed"
A click "Maintenance tonight"
pictures_asked() { [ "$(curl -sS "$PANEL/__standin/log" | grep -o 'missing[a-z-]*\.png' | sort -u | wc -l)" -ge 2 ]; }
wait_until "the pictures asked for" pictures_asked
shot notice_centre
[ "$(fetches)" -gt "$before" ] || fail "the centre did not ask for the notices"
# The refresh once the 2 seconds since the centre's load have passed.
n=$(fetches)
past_the_gap() { [ $((SECONDS - opened)) -ge 3 ]; }
wait_until "2 seconds since the centre's load" past_the_gap
A click Refresh
again() { [ "$(fetches)" -gt "$n" ]; }
wait_until "the refresh" again
refreshed=$SECONDS
collapsed() { [ "$(A count "Click to view details" "push button")" = 3 ]; }
wait_until "every card collapsed" collapsed

# Pulled down below the cards: at once it is refused like the button, past 2 seconds it loads.
n=$(fetches)
drag 800 520 0 140
until_ok "the refused pull" A has "Do not refresh frequently"
[ "$(fetches)" = "$n" ] || fail "a pull within 2 seconds asked the panel"
past_the_refresh() { [ $((SECONDS - refreshed)) -ge 3 ]; }
wait_until "2 seconds since the refresh" past_the_refresh
drag 800 520 0 140
wait_until "the pull's load" again
shot notice_centre_pulled

# The links of a notice, from the keyboard: each in turn is chosen with Tab and opened with
# Return. Only the web address reaches the desktop's opener; the file, the relative address and
# the fragment do nothing.
curl -sS -X POST --data-binary "@$WORK/links-routes.json" "$PANEL/__standin/routes" >/dev/null ||
  fail "the stand-in panel took no notice route"
pulled=$SECONDS
past_the_pull() { [ $((SECONDS - pulled)) -ge 3 ]; }
wait_until "2 seconds since the pull" past_the_pull
A click Refresh
until_ok "the notice with links" A has "Useful links"
A click "Useful links"
read -r x y < <(A where "Useful links")
# The body's first line, below the 44-pixel header: a click there gives the text the focus.
xdotool mousemove "$x" $((y + 42)) click 1
for _ in 1 2 3 4; do
  xdotool key Tab Return
done
opened() { [ -s "$WORK/opened.txt" ]; }
wait_until "the web link opened" opened
shot notice_links
[ "$(cat "$WORK/opened.txt")" = "https://example.test/notice" ] ||
  fail "the opener was handed: $(cat "$WORK/opened.txt")"
echo PASS
