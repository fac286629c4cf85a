#!/usr/bin/env bash
# The panel's notices and rich text against bare Qt and bare cmark-gfm in the same run,
# offscreen: the notice centre with 500 notices (reply to first frame, one expansion) against a
# bare QListView of the titles, and a 50 KB article to laid-out rich text against cmark-gfm's
# bare HTML conversion.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
for tool in notice_render_bench rich_text_bench; do
  bin="$build/app/$tool"
  [ -x "$bin" ] || { echo "notice_render: $bin not built, skipped"; continue; }
  QT_QPA_PLATFORM=offscreen "$bin"
done
