#!/usr/bin/env bash
# The language, as a user picks it on a real X server (controls found by accessible name over
# AT-SPI): on the tools page's language entry the user chooses 中文简体; the open tools page re-texts at once (its title becomes 工具) and so does
# the tray's menu, without a restart; the settings document holds "zh_CN", and a restart keeps it. Then "Default" under
# LANG=ja_JP.UTF-8 shows Japanese at once. Last, the shell and the tools page in each of the seven
# languages, each screenshot checked not to be blank (and kept in TESSIK_SCREENSHOT_DIR when it
# is set). No desktop is named, so the desktop's proxy setting is never touched.
# Argument: the tessik executable.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
HERE_APP="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
TESSIK=$1
need Xvfb xwininfo xdotool xwd python3 trayer
unset LC_ALL LC_MESSAGES LANGUAGE
export LANG=en_US.UTF-8
start_xvfb
start_atspi
# Signed in: the window opens on the home page with its rail.
signed_in
PREFS="$APPHOME/preferences.json"
# A tray host, so that the tray's menu can be opened as a user does.
start_bg trayer trayer --edge top --align right --widthtype request --height 24
panel_id() { xwininfo -root -tree | awk '/\("panel" "trayer"\)/ {print $1; exit}'; }
has_panel() { [ -n "$(panel_id)" ]; }
wait_until "trayer's panel" has_panel
PANEL=$(panel_id)
tray_icon() { xwininfo -id "$PANEL" -tree | awk '/\("tessik" "tessik"\)/ {print $1; exit}'; }
has_tray_icon() { [ -n "$(tray_icon)" ]; }
visible_windows() { xdotool search --onlyvisible --class tessik 2>/dev/null | sort; }
# tray_menu NAME: opens the tray's menu, screenshots it, and closes it again.
tray_menu() {
  wait_until "the tray icon" has_tray_icon
  local before menu
  before=$(visible_windows)
  xdotool mousemove --window "$(tray_icon)" 4 4 click 3
  menu_shown() { [ -n "$(comm -13 <(echo "$before") <(visible_windows))" ]; }
  wait_until "the tray menu ($1)" menu_shown
  menu=$(comm -13 <(echo "$before") <(visible_windows) | head -n 1)
  shot "$1" "$menu"
  xdotool key Escape
  menu_gone() { ! visible_windows | grep -qx "$menu"; }
  wait_until "the tray menu closed ($1)" menu_gone
}
same_pixels() { cmp -s "$WORK/$1.xwd" "$WORK/$2.xwd"; }

settings() {
  python3 - "$PREFS" "$1" <<'PY'
import json, sys
app = {"locale": sys.argv[2]} if sys.argv[2] else {}
json.dump({"version": 1, "config": json.dumps({"appSettingProps": app})}, open(sys.argv[1], "w"))
PY
}
stored_locale() {
  python3 - "$PREFS" <<'PY'
import json, sys
print(json.loads(json.load(open(sys.argv[1]))["config"]).get("appSettingProps", {}).get("locale"))
PY
}
stored_is() { [ "$(stored_locale)" = "$1" ]; }
# window TITLE: the shown window of exactly that title. Titles are UTF-8, which xdotool's
# search does not match: each window's name is compared as it is.
window() {
  local id
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    if [ "$(LC_ALL=C.UTF-8 xdotool getwindowname "$id" 2>/dev/null)" = "$1" ]; then
      echo "$id"
      return
    fi
  done
}
has_window() { [ -n "$(window "$1")" ]; }
not_window() { [ -z "$(window "$1")" ]; }
logged() { grep -qxF "[APP] locale: $2" "$WORK/$1.err"; }

# start NAME: the app, until its window is shown and its locale is logged.
start() {
  start_bg "$1" "$TESSIK"
  APP=$LAST_PID
  wait_until "$1: the locale line" grep -qs '^\[APP\] locale: ' "$WORK/$1.err"
  wait_until "$1: the window" has_window Selvane网络加速器
  MAIN=$(window Selvane网络加速器)
  wait_until "$1: the home page's subscription check" check_done "$WORK/$1.err"
}
exited() { ! kill -0 "$1" 2>/dev/null; }
stop() {
  kill -TERM "$APP"
  # Bounded, so an exit that hangs fails with its reason instead of the test's time limit.
  wait_for 30 exited "$APP" || fail "the app did not exit within 30 s of SIGTERM"
  local rc=0
  wait "$APP" || rc=$?
  [ "$rc" -eq 0 ] || fail "SIGTERM exit code $rc"
}
# msg LOCALE KEY: the catalogue's text.
msg() { awk -F '\t' -v key="$2" '$1 == key {print $2; exit}' "$HERE_APP/../../app/l10n/catalogues/$1.tsv"; }
# open_tools LOCALE: the rail's gear (named "Settings" in the locale) opens the tools page, a
# sheet in the window titled "Tools".
open_tools() {
  A click "$(msg "$1" settings)" "push button"
  until_ok "the tools page ($1)" A has "$(msg "$1" tools)"
}
close_tools() {
  A click "$(msg "$1" cancel)" "push button"
  until_ok "the tools page closed" gone "$(msg "$1" tools)"
}
gone() { ! A has "$1"; }
# choose_language LOCALE ROW: the language entry of the tools page, then the option at ROW
# (0: Default) of its dialog.
choose_language() {
  local title row=$2
  title=$(msg "$1" language)
  A click "$title"
  wait_until "the language dialog ($title)" has_window "$title"
  local dialog
  dialog=$(window "$title")
  # No window manager: the dialog takes the keyboard focus when told to.
  timeout 10 xdotool windowfocus --sync "$dialog" || fail "the language dialog took no focus"
  xdotool key Home
  for ((i = 0; i < row; i++)); do xdotool key Down; done
  xdotool key Return
}
# shot NAME WINDOW: a screenshot that must not be blank.
shot() {
  xwd -silent -id "$2" >"$WORK/$1.xwd"
  python3 - "$WORK/$1.xwd" "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
header, = struct.unpack(">I", data[:4])
ncolors, = struct.unpack(">I", data[76:80])
pixels = data[header + ncolors * 12:]
words = {pixels[i:i + 4] for i in range(0, len(pixels) - 3, 4)}
if len(words) < 8:
    sys.exit(f"{sys.argv[2]}: the screenshot is blank ({len(words)} colours)")
PY
  if [ -n "${TESSIK_SCREENSHOT_DIR:-}" ] && command -v /usr/bin/convert >/dev/null; then
    /usr/bin/convert "xwd:$WORK/$1.xwd" "$TESSIK_SCREENSHOT_DIR/$1.png"
  fi
}

# 中文简体 on the tools page: the open page re-texts, the choice is stored.
settings ""
start first
logged first en || fail "the first start is not in English"
tray_menu tray-en
open_tools en
choose_language en 6
wait_until "the switch to zh_CN" logged first zh_CN
until_ok "the tools page in Chinese" A has 工具
wait_until "the stored zh_CN" stored_is zh_CN
shot language-switched-tools "$MAIN"
close_tools zh_CN
shot language-switched-shell "$MAIN"
# The tray's menu took up the language too: its picture is another.
tray_menu tray-zh_CN
! same_pixels tray-en tray-zh_CN || fail "the tray menu did not change its language"
stop

# A restart keeps it.
start restarted
logged restarted zh_CN || fail "the restart did not keep zh_CN"
open_tools zh_CN
# Default, with the system's language Japanese: Japanese at once, nothing stored.
stop
export LANG=ja_JP.UTF-8
start japanese_system
logged japanese_system zh_CN || fail "a stored locale must win over the system's"
open_tools zh_CN
choose_language zh_CN 0
wait_until "the switch to the system's ja" logged japanese_system ja
until_ok "the tools page in Japanese" A has ツール
wait_until "no stored locale" stored_is None
stop
export LANG=en_US.UTF-8

# The shell and the tools page in each language.
for locale in en ja ko ru vi zh_CN zh_TW; do
  settings "$locale"
  start "shell_$locale"
  logged "shell_$locale" "$locale" || fail "$locale: not loaded"
  shot "shell-$locale" "$MAIN"
  open_tools "$locale"
  shot "tools-$locale" "$MAIN"
  stop
done
echo PASS
