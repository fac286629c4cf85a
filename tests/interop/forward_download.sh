#!/usr/bin/env bash
# A 200 MB download with curl through the forwarder from a local HTTP server arrives intact,
# on the splice path and on the buffered path; once every worker has served a transfer, the
# buffered path takes all its copy buffers from the allocator's pools (no fresh blocks).
FORWARD=$1
source "$(dirname "$0")/lib.sh"
need python3 curl sha256sum

SIZE=$((200 * 1000 * 1000))
mkdir -p "$WORK/www"
python3 "$HERE/peers.py" make-file "$WORK/www/blob" "$SIZE"
python3 "$HERE/peers.py" make-file "$WORK/www/small" $((4 * 1000 * 1000))
want="$(sha256sum "$WORK/www/blob" | cut -d' ' -f1)"
start_peer http http "$WORK/www"
HTTP_PORT=$PEER_PORT

download() {
  local port=$1 what=$2 got
  got="$(curl -sS --fail --max-time 60 "http://127.0.0.1:$port/blob" | sha256sum | cut -d' ' -f1)"
  [ "$got" = "$want" ] || fail "$what: sha256 $got, want $want"
}

start_forward splice "$HTTP_PORT"
download "$FWD_PORT" "splice path"
echo "ok: 200 MB through the splice path"

start_forward buffered "$HTTP_PORT" --buffered
BUF_PID=$FWD_PID
BUF_PORT=$FWD_PORT
workers="$(forward_stat buffered "$BUF_PID" workers)"
# Connections go to the workers in turn; each worker keeps its own cache of blocks.
for _ in $(seq 1 "$workers"); do
  curl -sS --fail --max-time 30 -o /dev/null "http://127.0.0.1:$BUF_PORT/small"
done
download "$BUF_PORT" "buffered path, warm-up"
before="$(forward_stat buffered "$BUF_PID" fresh-allocations)"
for round in 1 2; do
  download "$BUF_PORT" "buffered path, round $round"
done
after="$(forward_stat buffered "$BUF_PID" fresh-allocations)"
[ "$after" -eq "$before" ] ||
  fail "buffered path made $((after - before)) fresh allocations over two warmed-up transfers"
echo "ok: 200 MB through the buffered path, fresh allocations steady at $after"
expect_sockets "$BUF_PID" 1 "after the downloads"
