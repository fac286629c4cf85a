# Sourced by the account and More screen tests: a drag with the left button over the app's
# window from X Y by DX DY, in six steps as a hand moves (a pull or a swipe). Needs $WID.
drag() {
  xdotool mousemove --window "$WID" "$1" "$2" mousedown 1
  for i in 1 2 3 4 5 6; do
    xdotool mousemove --window "$WID" $(($1 + $3 * i / 6)) $(($2 + $4 * i / 6))
  done
  xdotool mouseup 1
}
