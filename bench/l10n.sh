#!/usr/bin/env bash
# The message accessor against the toolkit's QTranslator (see the tool), on an X server of its
# own. The peer's .qm is made by lrelease (qt6-l10n-tools, needed here only) from the same zh_CN
# catalogue; the first-build figures are medians over separate processes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
tool="$build/app/l10n_bench"
lrelease=/usr/lib/qt6/bin/lrelease
for t in "$tool" "$lrelease" Xvfb python3; do
  if ! command -v "$t" >/dev/null 2>&1 && [ ! -x "$t" ]; then
    echo "l10n: $t not available, skipped"
    exit 0
  fi
done
work=$(mktemp -d)
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
python3 - app/l10n/catalogues/zh_CN.tsv "$work/zh_CN.ts" <<'PY'
import re, sys
from xml.sax.saxutils import escape
sys.path.insert(0, "app/l10n")
from catalogue_data import read_catalogue
out = ['<?xml version="1.0" encoding="utf-8"?>', '<!DOCTYPE TS>',
       '<TS version="2.1" language="zh_CN"><context><name>AppMessages</name>']
for key, text, _ in read_catalogue(sys.argv[1]):
    # The toolkit's own argument marks: %1 for {0}, %2 for {1}.
    text = re.sub(r"\{([01])\}", lambda m: "%" + str(int(m.group(1)) + 1), text)
    out.append(f"<message><source>{escape(key)}</source>"
               f"<translation>{escape(text)}</translation></message>")
out.append("</context></TS>")
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(out))
PY
"$lrelease" -silent "$work/zh_CN.ts" -qm "$work/zh_CN.qm"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n 1 "$work/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$work/run"
first() {
  local i
  for i in $(seq 21); do "$tool" "$work/zh_CN.qm" "$1"; done | sort -n | sed -n 11p
}
ours=$(first --first-table)
peer=$(first --qm-load)
python3 -c "import sys; o, p = int(sys.argv[1]), int(sys.argv[2]); print(f'first table: {o/1e3:.0f} us; QTranslator::load: {p/1e3:.0f} us; ratio {o/p:.2f}')" "$ours" "$peer"
"$tool" "$work/zh_CN.qm"
