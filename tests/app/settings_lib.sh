# Shared by the settings screens' scripts (sourced after lib.sh, with WID the app's window).

# submit_mixed_port PORT: the ports dialog, from the basic configuration page, submits PORT
# as the mixed port.
submit_mixed_port() {
  A click Port
  until_ok "the ports dialog" A has "Mixed Port" text
  A click "Mixed Port" text
  xdotool key --window "$WID" ctrl+a
  xdotool type --delay 5 "$1"
  A click Submit
}

# to_the_end: the open page scrolled to its end (the tools page is longer than the window).
to_the_end() {
  local w
  w=$(xwininfo -id "$WID" | awk '/Width:/ {print $2}')
  xdotool mousemove --window "$WID" $((w - 120)) 400 click --repeat 20 --delay 20 5
}
# about_badge: BX and BY, the centre of the about page's version badge.
about_badge() {
  local badge
  badge=$(A names | sed -n "s/^label: 'V\([0-9][0-9.]*\)'$/V\1/p" | head -n 1)
  [ -n "$badge" ] || fail "the about page shows no version badge"
  read -r BX BY < <(A where "$badge")
}
# long_press_badge: the gesture's start, a press on the badge held past the long-press time.
long_press_badge() {
  xdotool mousemove "$BX" "$BY" mousedown 1
  sleep 0.7
  xdotool mouseup 1
}
# unlock_developer_mode: from the tools page, the About badge's long press and six taps (the
# mode is off at every start); back on the tools page after.
unlock_developer_mode() {
  to_the_end
  until_ok "the about entry" A has About
  A click About
  until_ok "the about page" A has "Check for updates"
  about_badge
  long_press_badge
  xdotool click --repeat 6 --delay 150 1
  until_ok "developer mode on" A has "Developer mode is enabled."
  xdotool key --window "$WID" Escape
}

# behind_tee TESSIK: a copy of the app in $WORK/bin, beside the tee (tests/app/core_tee.py) in
# the core's place; the real core is the build's, beside TESSIK (skips without one). The tee
# records the app's actions in $TESSIK_TEE_LOG.
behind_tee() {
  local here real
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
  real="$(cd "$(dirname "$1")/../core" && pwd)/tessikCore"
  [ -x "$real" ] || skip "no tessikCore beside $1"
  mkdir -p "$WORK/bin"
  cp "$1" "$WORK/bin/tessik"
  # The override scripts' engine is a module the app loads from its own folder.
  cp "$(dirname "$1")/libtessik_scripts.so" "$WORK/bin/"
  cp "$here/core_tee.py" "$WORK/bin/tessikCore"
  chmod +x "$WORK/bin/tessikCore"
  export TESSIK_REAL_CORE="$real" TESSIK_TEE_LOG="$WORK/tee.jsonl"
  : >"$TESSIK_TEE_LOG"
}
# start_behind_tee: the app's copy started (APP its PID, WID its window), on screen, signed in
# and with the core's listener started through the tee.
start_behind_tee() {
  start_bg app "$WORK/bin/tessik"
  APP=$LAST_PID
  wait_until "the window" has_window
  WID=$(app_window)
  viewable() { xwininfo -id "$WID" | grep -q IsViewable; }
  wait_until "the window on screen" viewable
  wait_until "the subscription check" check_done "$WORK/app.err"
  started() { grep -q '"method": "startListener"' "$TESSIK_TEE_LOG"; }
  wait_until "the core's listener started through the tee" started
}
