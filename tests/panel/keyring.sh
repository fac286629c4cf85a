#!/usr/bin/env bash
# The panel's protected values against a real Secret Service: gnome-keyring in a private D-Bus
# session with a private HOME, then the same app without any Secret Service.
# Usage: keyring.sh <app_tests>
set -euo pipefail
tests="$1"
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (bash scripts/setup)"; exit 77; }
done
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
export QT_QPA_PLATFORM=offscreen
HOME="$home" dbus-run-session -- bash -c '
  set -euo pipefail
  printf "test-unlock" | gnome-keyring-daemon --unlock --components=secrets --foreground \
    >"$HOME/keyring.log" 2>&1 &
  keyring=$!
  # The unlocked daemon owns the service name before anything asks for it: a request before
  # that would have the bus start a second, locked daemon of its own (bounded: 10 s).
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.1
  done
  # Ready once an entry can be stored (bounded: 10 s).
  for _ in $(seq 100); do
    printf x | secret-tool store --label=probe probe ready 2>/dev/null && break
    sleep 0.1
  done
  status=0
  TESSIK_KEYRING_PHASE=with "$1" --gtest_filter="PanelKeyring.*" || status=$?
  kill "$keyring"
  wait "$keyring" 2>/dev/null || true
  exit $status
' keyring "$tests"
# No session bus at all: the credential store cannot be reached.
HOME="$home" DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" TESSIK_KEYRING_PHASE=without \
  "$tests" --gtest_filter="PanelKeyring.*"
