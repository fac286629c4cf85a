#!/usr/bin/env bash
# Half-close through the forwarder: a client that shuts its write side (nc -N) still gets the
# whole reply; afterwards the forwarder holds no socket but its listener. Also when the target
# closes on FIN without a reply, and when the outbound side cannot half-close (it is then
# closed completely, so the reply is cut off, but both sockets still go).
FORWARD=$1
source "$(dirname "$0")/lib.sh"
need python3 nc sha256sum timeout

REPLY_SIZE=$((1 << 20))
want="$(python3 "$HERE/peers.py" reply-digest "$REPLY_SIZE")"

# request PORT: sends a line, half-closes, prints the reply's size and digest.
request() {
  local port=$1 out="$WORK/reply.$BASHPID.$RANDOM"
  printf 'request line\n' | timeout 10 nc -N 127.0.0.1 "$port" >"$out" ||
    fail "nc did not finish (status $?)"
  echo "$(stat -c %s "$out") $(sha256sum "$out" | cut -d' ' -f1)"
}

start_peer replier reply-on-eof "$REPLY_SIZE"
REPLIER=$PEER_PORT
start_peer closer close-on-eof
CLOSER=$PEER_PORT

for flags in "" "--buffered"; do
  name="fwd${flags//-/_}"
  start_forward "$name" "$REPLIER" $flags
  got="$(request "$FWD_PORT")"
  [ "$got" = "$REPLY_SIZE $want" ] || fail "reply after half-close ($flags): got '$got'"
  expect_sockets "$FWD_PID" 1 "after the reply ($flags)"
  echo "ok: whole reply after half-close ${flags:-(splice)}"

  start_forward "$name.closer" "$CLOSER" $flags
  got="$(request "$FWD_PORT")"
  [ "$got" = "0 $(sha256sum </dev/null | cut -d' ' -f1)" ] || fail "close on FIN: got '$got'"
  expect_sockets "$FWD_PID" 1 "after the target closed on FIN ($flags)"
  echo "ok: target closing on FIN ${flags:-(splice)}"
done

start_forward nohalf "$REPLIER" --no-half-close
request "$FWD_PORT" >/dev/null
expect_sockets "$FWD_PID" 1 "outbound without half-close"
echo "ok: outbound without half-close ends and closes both sockets"

# Several at once, so a leak cannot hide behind one lucky ordering.
start_forward many "$REPLIER"
for i in $(seq 1 20); do
  request "$FWD_PORT" >"$WORK/many.$i" &
  PIDS+=($!)
done
for i in $(seq 1 20); do
  wait "${PIDS[-$i]}" || fail "parallel request failed"
done
for i in $(seq 1 20); do
  [ "$(cat "$WORK/many.$i")" = "$REPLY_SIZE $want" ] || fail "parallel reply $i: $(cat "$WORK/many.$i")"
done
expect_sockets "$FWD_PID" 1 "after 20 parallel half-closed requests"
echo "ok: 20 parallel half-closed requests"
