#!/usr/bin/env bash
# systemd-analyze verify on the helper's unit, with ExecStart pointing at the built program.
# usage: verify_unit.sh UNIT PROGRAM
set -euo pipefail
unit=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|^ExecStart=.*|ExecStart=$program|" "$unit" >"$work/tessikHelperService.service"
grep -q "^ExecStart=$program\$" "$work/tessikHelperService.service"
# Other units of this machine are not ours to judge: only lines about this unit fail the test.
out=$(systemd-analyze verify "$work/tessikHelperService.service" 2>&1) || status=$?
echo "$out"
if [ "${status:-0}" -ne 0 ] || grep -q "tessikHelperService" <<<"$out"; then
  echo "FAIL: the unit does not verify"
  exit 1
fi
echo ok
