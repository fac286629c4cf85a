# The desktop's proxy setting as the user and a check see it, for the settings and the shell
# system-proxy scripts (sourced after lib.sh, with DESKTOP GNOME or KDE): gsettings, or
# kwriteconfig5/kreadconfig5 on kioslaverc.
kio() { kreadconfig5 --file kioslaverc --group "Proxy Settings" --key "$1"; }
kiow() { kwriteconfig5 --file kioslaverc --group "Proxy Settings" --key "$1" -- "$2"; }
# The user's own setting: a proxy script.
user_setting() {
  if [ "$DESKTOP" = GNOME ]; then
    gsettings set org.gnome.system.proxy mode auto
    gsettings set org.gnome.system.proxy autoconfig-url http://wpad.lan/proxy.pac
  else
    kiow ProxyType 2
    kiow "Proxy Config Script" http://wpad.lan/proxy.pac
  fi
}
# points_at PORT: the desktop names the app's proxy on PORT.
points_at() {
  if [ "$DESKTOP" = GNOME ]; then
    [ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] &&
      [ "$(gsettings get org.gnome.system.proxy.http port)" = "$1" ]
  else
    [ "$(kio ProxyType)" = 1 ] && [ "$(kio httpProxy)" = "http://127.0.0.1 $1" ]
  fi
}
# is_user_setting: the desktop holds the user's own setting again.
is_user_setting() {
  if [ "$DESKTOP" = GNOME ]; then
    [ "$(gsettings get org.gnome.system.proxy mode)" = "'auto'" ] &&
      [ "$(gsettings get org.gnome.system.proxy autoconfig-url)" = "'http://wpad.lan/proxy.pac'" ]
  else
    [ "$(kio ProxyType)" = 2 ] && [ "$(kio "Proxy Config Script")" = http://wpad.lan/proxy.pac ]
  fi
}
# stop_dconf_at_exit: dconf's service, activated by the test's bus when the user's setting was
# first written, is stopped by its PID before the test's directory goes.
stop_dconf_at_exit() {
  local pid
  BUS=${PIDS[0]}
  for pid in "${PIDS[@]}"; do
    ps -o args= -p "$pid" | grep -q '^dbus-daemon' && BUS=$pid
  done
  DCONF=$(ps -o pid=,args= --ppid "$BUS" | awk '/dconf/ {print $1}' | head -n 1 || true)
  trap stop_dconf EXIT
}
stop_dconf() {
  # The test's own status is what the script ends with.
  local rc=$? i
  if [ -n "$DCONF" ]; then
    kill -TERM "$DCONF" 2>/dev/null || true
    for i in $(seq 1 100); do kill -0 "$DCONF" 2>/dev/null || break; sleep 0.05; done
  fi
  cleanup "$rc"
}
# Another program turns the proxy off.
outside_change() {
  if [ "$DESKTOP" = GNOME ]; then
    gsettings set org.gnome.system.proxy mode none
  else
    kiow ProxyType 0
  fi
}
