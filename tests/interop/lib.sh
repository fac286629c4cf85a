# Shared helpers of the end-to-end test scripts (sourced). Every process a test starts is
# recorded in PIDS and stopped by its PID when the script exits; nothing is killed by name.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PIDS=()
WORK="$(mktemp -d)"

cleanup() {
  local rc=${1:-$?} pid i
  for pid in "${PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  # Together they get 10 s to end; one that ignores its TERM is then killed, so the script
  # never outwaits the test's time limit.
  local deadline=$((SECONDS + 10))
  for pid in "${PIDS[@]}"; do
    while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # A process started by one of those (the app's proxy guard, a service a bus started) can
  # still write here for a moment after its parent ended: the removal is tried again then, and
  # the test's own result is what the script returns.
  for i in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$WORK" 2>/dev/null && break
    sleep 0.2
  done
  exit "$rc"
}
trap cleanup EXIT

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  local bin
  for bin in "$@"; do
    command -v "$bin" >/dev/null 2>&1 || skip "$bin is not installed"
  done
}

# wait_for SECONDS CMD...: polls CMD until it succeeds; false when the time is up.
wait_for() {
  local tries=$(($1 * 20)) i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

has_line() { [ -s "$1" ] && [ "$(wc -l <"$1")" -ge 1 ]; }

# Waits (at most 10 s) for the first line of FILE and prints it.
first_line() {
  wait_for 10 has_line "$1" || fail "no address line in $1"
  head -n 1 "$1"
}

# start_bg NAME CMD...: runs CMD in the background with stdout in $WORK/NAME.out; sets LAST_PID.
start_bg() {
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
  LAST_PID=$!
  PIDS+=("$LAST_PID")
}

# start_peer NAME ARGS...: a peers.py server; sets PEER_PORT.
start_peer() {
  local name=$1
  shift
  start_bg "$name" python3 "$HERE/peers.py" "$@"
  PEER_PORT="$(first_line "$WORK/$name.out")"
}

# start_forward NAME TARGET_PORT [FLAGS...]: sets FWD_PID and FWD_PORT.
start_forward() {
  local name=$1 target=$2
  shift 2
  start_bg "$name" "$FORWARD" "$@" 127.0.0.1:0 "127.0.0.1:$target"
  FWD_PID=$LAST_PID
  local addr
  addr="$(first_line "$WORK/$name.out")"
  FWD_PORT="${addr##*:}"
}

# Number of sockets PID holds open.
socket_count() {
  local pid=$1
  find "/proc/$pid/fd" -maxdepth 1 -lname 'socket:*' 2>/dev/null | wc -l
}

# Waits (at most 5 s) until PID holds exactly WANT sockets; fails with the list otherwise.
holds_sockets() { [ "$(socket_count "$1")" -eq "$2" ]; }
expect_sockets() {
  local pid=$1 want=$2 what=$3
  wait_for 5 holds_sockets "$pid" "$want" && return 0
  ss -tanp 2>/dev/null | grep "pid=$pid," >&2 || true
  fail "$what: forwarder holds $(socket_count "$pid") sockets, want $want"
}

# Asks the forwarder for its figures and prints the value of KEY from the newest line.
forward_stat() {
  local name=$1 pid=$2 key=$3 before i
  before="$(grep -c '=' "$WORK/$name.out" || true)"
  kill -USR1 "$pid"
  for i in $(seq 1 100); do
    if [ "$(grep -c '=' "$WORK/$name.out" || true)" -gt "$before" ]; then
      tail -n 1 "$WORK/$name.out" | tr ' ' '\n' | sed -n "s/^$key=//p"
      return 0
    fi
    sleep 0.05
  done
  fail "forwarder gave no figures"
}
