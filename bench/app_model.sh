#!/usr/bin/env bash
# The app model against Debian's sqlite3 shell and python3 in the same run (see the tool).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
tool="$build/app/app_model_bench"
for t in sqlite3 python3 "$tool"; do
  if ! command -v "$t" >/dev/null 2>&1 && [ ! -x "$t" ]; then
    echo "app_model: $t not available, skipped"
    exit 0
  fi
done
QT_QPA_PLATFORM=offscreen "$tool"
