#!/usr/bin/env bash
# The app's channel to the core against a blocking C++ client, same stand-in core, same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
tool="$build/app/app_core_bench"
for t in python3 "$tool"; do
  if ! command -v "$t" >/dev/null 2>&1 && [ ! -x "$t" ]; then
    echo "app_core: $t not available, skipped"
    exit 0
  fi
done
QT_QPA_PLATFORM=offscreen "$tool"
