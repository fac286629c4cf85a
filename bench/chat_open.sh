#!/usr/bin/env bash
# A support chat's opening against a bare QWebEngineView on the same stand-in Chatwoot widget
# (tests/app/support_chat_sites.py on loopback), in the same run, offscreen: ten openings of
# each, the time to the service's "loaded" event and the Pss of the program and its web
# engine processes with the chat open and after each close (CHAT_OPEN_DETAIL=1 lists each
# process's share on the tool's standard error; CHAT_OPEN_BLANK=1 measures "before" on an empty
# window instead of one that has drawn an account page's text first). Goals: an opening <= 1.5 s, Pss with a chat
# open <= 250 MB, and after closing within 10 % of the figure before. The app's chat runs the
# app's way (chat_open_app_bench: no engine linked, the page in the web host's process, which
# each opening starts and each close ends); the bare view in its own process.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
tool="$build/app/chat_open_bench"
app_tool="$build/app/chat_open_app_bench"
[ -x "$tool" ] || { echo "chat_open: $tool not built, skipped"; exit 0; }
[ -x "$app_tool" ] || { echo "chat_open: $app_tool not built, skipped"; exit 0; }
openings=${OPENINGS:-10}
work=$(mktemp -d /tmp/chat_open.XXXXXX)
site_pid=
cleanup() {
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null && wait "$site_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
python3 tests/app/support_chat_sites.py >"$work/site.out" 2>"$work/site.err" &
site_pid=$!
for _ in $(seq 100); do
  port=$(head -n 1 "$work/site.out" 2>/dev/null || true)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "${port:-}" ] || { echo "chat_open: the stand-in site did not start, skipped"; exit 0; }
origin="http://127.0.0.1:$port"
# The two in turns, twice each, so neither has the machine to itself at a better moment.
for round in 1 2; do
  for mode in bare app; do
    program=$tool
    [ "$mode" = app ] && program=$app_tool
    HOME="$work/home-$mode-$round" QT_QPA_PLATFORM=offscreen \
      ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0 CHAT_OPEN_BLANK=${CHAT_OPEN_BLANK:-} \
      "$program" "$mode" "$origin" "$openings" >>"$work/$mode.txt" 2>"$work/$mode.err" ||
      { tail -n 20 "$work/$mode.err"; echo "chat_open: the $mode run failed, skipped"; exit 0; }
  done
done
python3 - "$work/bare.txt" "$work/app.txt" <<'PY'
import statistics, sys

def figures(path):
    out = {}
    for line in open(path):
        key, value = line.split()
        out.setdefault(key, []).append(int(value))
    return out

bare, app = (figures(p) for p in sys.argv[1:3])
def med(f, key):
    return statistics.median(f[key])
def firsts(f):
    # The first opening of each round: the one that starts the engine (the bare view's in its
    # own process; the app's host starts at every opening).
    per = len(f["open_ms"]) // len(f["pss_before_kb"])
    return f["open_ms"][::per]
print("chat_open: %d openings each, medians" % len(app["open_ms"]))
print("  open to loaded:  app %4.0f ms, bare %4.0f ms, ratio %.2fx (goal <= 1500 ms)"
      % (med(app, "open_ms"), med(bare, "open_ms"), med(app, "open_ms") / med(bare, "open_ms")))
fa, fb = (statistics.median(firsts(f)) for f in (app, bare))
print("  first opening (median of the rounds): app %4.0f ms, bare %4.0f ms, ratio %.2fx"
      % (fa, fb, fa / fb))
print("  Pss, chat open:  app %5.1f MB, bare %5.1f MB, ratio %.2fx (goal <= 250 MB)"
      % (med(app, "pss_open_kb") / 1024, med(bare, "pss_open_kb") / 1024,
         med(app, "pss_open_kb") / med(bare, "pss_open_kb")))
# After closing: the figure before the first opening against the first and the last close, as
# the bare view's in the same run.
def closes(f):
    per = len(f["pss_closed_kb"]) // len(f["pss_before_kb"])
    first = [f["pss_closed_kb"][r * per] for r in range(len(f["pss_before_kb"]))]
    last = [f["pss_closed_kb"][(r + 1) * per - 1] for r in range(len(f["pss_before_kb"]))]
    return statistics.median(f["pss_before_kb"]), statistics.median(first), statistics.median(last)
(ab, af, al), (bb, bf, bl) = closes(app), closes(bare)
print("  Pss after a close: first %5.1f MB (%.2fx its before), bare %5.1f MB (%.2fx), ratio %.2fx"
      % (af / 1024, af / ab, bf / 1024, bf / bb, af / bf))
print("                     last  %5.1f MB (%.2fx its before), bare %5.1f MB (%.2fx), ratio %.2fx"
      " (goal: within 1.10x of before)" % (al / 1024, al / ab, bl / 1024, bl / bb, al / bl))
for name, f in (("app", app), ("bare", bare)):
    before = f["pss_before_kb"]
    closed = f["pss_closed_kb"]
    # Each round: before the first opening (no engine yet), after the first close (the
    # engine's own processes stay), after the last close.
    per = len(closed) // len(before)
    for r in range(len(before)):
        first, last = closed[r * per], closed[(r + 1) * per - 1]
        print("  %-6s round %d: Pss before %5.1f MB, after first close %5.1f MB, after last"
              " close %5.1f MB (%+.1f %% of the first close)"
              % (name, r + 1, before[r] / 1024, first / 1024, last / 1024,
                 100.0 * (last - first) / first))
PY
