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
