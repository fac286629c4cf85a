#!/usr/bin/env bash
# The More page as a signed-in user meets it, on a real X server: the remote configuration
# names a link document (Base64, served by python3's http.server) and two banners (one picture
# served, one missing); the navigation offers More, the page shows the banner with its dots and
# the shown tiles, a tile or banner with a web link reaches the desktop's opener (a recording
# xdg-open first on PATH), one with a file: link does not, and a second refresh within the
# second is refused, while a pull at the top loads at once; a document gone shows the error
# view. Photographed at 1000 px, at a mobile width and with the error.
# Argument: the tessik executable. With TESSIK_SCREENSHOT_DIR set the pictures stay there.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/account_drag.sh"
TESSIK=$1
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
need Xvfb xwininfo xwd xdotool python3 curl secret-tool
SHOTS=${TESSIK_SCREENSHOT_DIR:-$WORK/shots}
mkdir -p "$SHOTS" "$WORK/www" "$WORK/bin"

# The desktop's opener: records what it is handed.
cat >"$WORK/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$1" >>"$WORK/opened.txt"
SH
chmod +x "$WORK/bin/xdg-open"
export PATH="$WORK/bin:$PATH"

# The pictures and the link document.
python3 - "$WORK/www" <<'PY'
import base64, json, struct, sys, zlib
out = sys.argv[1]
def png(path, w, h, rgb):
    raw = b"".join(b"\0" + bytes(rgb) * w for _ in range(h))
    chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
png(out + "/banner.png", 600, 180, (0x1E, 0x88, 0xE5))
png(out + "/icon.png", 64, 64, (0xFB, 0x8C, 0x00))
item = lambda text, link, icon="", shown=True: {"text": text, "icon": icon, "link": link,
                                                "needConnected": shown}
doc = {"groups": [
    {"name": "Apps", "list": [item("Web mail", "https://mail.example.test/inbox"),
                              item("Local file", "file:///etc/passwd"),
                              item("Orange", "https://orange.example.test/", "ICON"),
                              item("Never shown", "https://x.example.test/", "", False)]},
    {"name": "Hidden group", "list": [item("Off", "https://off.example.test/", "", False)]},
    {"name": "Guides", "list": [item("Getting started with a long label on two lines",
                                     "mailto:help@example.test")]}]}
text = json.dumps(doc)
with open(out + "/more.txt", "w") as f:
    f.write(base64.b64encode(text.encode()).decode())
PY
start_bg www python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$WORK/www"
wait_for 10 grep -q "port" "$WORK/www.out" || fail "http.server did not start"
WWW="http://127.0.0.1:$(grep -o 'port [0-9]*' "$WORK/www.out" | head -1 | cut -d' ' -f2)"
# The icon address goes into the document before it is encoded.
python3 - "$WORK/www/more.txt" "$WWW" <<'PY'
import base64, sys
path, www = sys.argv[1], sys.argv[2]
text = base64.b64decode(open(path).read()).decode().replace("ICON", www + "/icon.png")
open(path, "w").write(base64.b64encode(text.encode()).decode())
PY

start_xvfb
start_atspi
signed_in
PANEL=${TESSIK_PANEL_CONFIG_SOURCES%/cfg}
python3 - "$PANEL" "$WWW" >"$WORK/more-routes.json" <<'PY'
import json, sys
panel, www = sys.argv[1], sys.argv[2]
config = {"host_source": "x", "Customer": "", "crisp": "", "InviteLink": "", "UpdateUrl": "",
          "hosts": [panel], "Store": 1, "More": www + "/more.txt",
          "Carousel": [{"Carouselimages": www + "/banner.png",
                        "Carouseladdress": "https://banner.example.test/offer"},
                       {"Carouselimages": www + "/missing.png",
                        "Carouseladdress": "https://banner.example.test/second"}]}
print(json.dumps({"GET /cfg": {"text": json.dumps(config)}}))
PY
curl -sS -X POST --data-binary "@$WORK/more-routes.json" "$PANEL/__standin/routes" >/dev/null \
  || fail "the stand-in panel took no routes"
documents() { grep -c 'GET /more.txt' "$WORK/www.err" || true; }

start_bg app "$TESSIK"
wait_until "the window" has_window
WID=$(app_window)
viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
wait_until "the window on screen" viewable
xdotool windowsize "$WID" 1000 700
until_ok "the dashboard" A has Start
until_ok "the More item" A has More
A click More
until_ok "the first group" A has "Web mail"
until_ok "the last group" A has "Getting started with a long label on two lines"
! A has "Never shown" || fail "an item without needConnected is shown"
! A has "Hidden group" || fail "a group without shown items has a heading"
pictures_asked() { grep -q 'banner.png' "$WORK/www.err" && grep -q 'icon.png' "$WORK/www.err" \
  && grep -q 'missing.png' "$WORK/www.err"; }
wait_until "the pictures asked for" pictures_asked
shot() { python3 "$HERE_APP/screen.py" shot "$SHOTS/$1.png" "$WID" || fail "$1 is blank"; }

A click "Web mail"
opened_web() { grep -qx 'https://mail.example.test/inbox' "$WORK/opened.txt" 2>/dev/null; }
wait_until "the web link at the opener" opened_web
# A tap on the banner (whichever of the two shows) reaches the opener too.
xdotool mousemove --window "$WID" 560 170 click 1
opened_banner() { grep -q '^https://banner.example.test/' "$WORK/opened.txt" 2>/dev/null; }
wait_until "the banner's link at the opener" opened_banner
A click "Local file"
until_ok "the refusal" A has "Unable to open link"
! grep -q '^file:' "$WORK/opened.txt" || fail "a file: link reached the opener"

shot more_page
# Refresh: the first loads again, the second within the second is refused.
# Both presses by the pointer, 300 ms apart: two clicks over the accessibility bus could take
# longer than the second between them.
n=$(documents)
A has Refresh || fail "no Refresh button"
xdotool mousemove --window "$WID" 972 59 click --repeat 2 --delay 300 1
until_ok "the refusal of the second refresh" A has "Refresh too frequent, please try again later"
again() { [ "$(documents)" -gt "$n" ]; }
wait_until "the first refresh" again
# Pulled down at its top, the page loads again at once: a pull is not held to the second.
n=$(documents)
links=$(wc -l <"$WORK/opened.txt")
drag 600 440 0 140
pulled() { [ "$(documents)" -gt "$n" ]; }
wait_until "the pull's load" pulled
until_ok "the tiles after the pull" A has "Web mail"
[ "$(wc -l <"$WORK/opened.txt")" = "$links" ] || fail "the pull opened a link"

# The mobile layout: More in the bottom bar, the page in a narrow window.
xdotool windowsize "$WID" 380 700
until_ok "the tiles at a mobile width" A has "Web mail"
until_ok "the snack bars gone" eval '! A has "Refresh too frequent, please try again later"'
shot more_page_mobile

# The document gone (404): the error view with Retry; the status only in the log. The snack
# bar of the refused refresh has gone, so the last refresh is well over a second old.
rm "$WORK/www/more.txt"
A click Refresh
until_ok "the error view" A has "Cannot get config, please try again later"
until_ok "Retry" A has Retry
grep -q 'Server returned error: 404' "$WORK/app.err" "$WORK/app.out" \
  || fail "the log does not name the status"
shot more_page_error
echo PASS
