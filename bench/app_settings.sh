#!/usr/bin/env bash
# The settings screens against bare Qt in the same run, offscreen (see the tool): the DNS page
# against a bare QListWidget of 21 rows, the tiles one change repaints, and the Logs test's 1000
# masked lines against a bare QListView of them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
tool="$build/app/app_settings_bench"
[ -x "$tool" ] || { echo "app_settings: $tool not built, skipped"; exit 0; }
QT_QPA_PLATFORM=offscreen "$tool"
