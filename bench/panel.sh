#!/usr/bin/env bash
# The panel client against curl and python3 in the same run (see bench/panel/panel_bench.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
tool="$build/app/panel_bench"
for t in curl python3 "$tool"; do
  if ! command -v "$t" >/dev/null 2>&1 && [ ! -x "$t" ]; then
    echo "panel: $t not available, skipped"
    exit 0
  fi
done
QT_QPA_PLATFORM=offscreen "$tool"
