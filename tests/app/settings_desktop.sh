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
# Another program turns the proxy off.
outside_change() {
  if [ "$DESKTOP" = GNOME ]; then
    gsettings set org.gnome.system.proxy mode none
  else
    kiow ProxyType 0
  fi
}
