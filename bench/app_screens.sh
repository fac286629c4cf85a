#!/usr/bin/env bash
# The home screens against bare Qt in the same run, offscreen (see the tool): the proxies page
# with 5,000 nodes against a bare QListView, its scroll frames, the 200-node latency test
# through the app's channel against a bare channel client, the connections page's CPU with
# 2,000 connections. An argument (proxies, latency or connections) runs that part alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-release}
tool="$build/app/app_screens_bench"
[ -x "$tool" ] || { echo "app_screens: $tool not built, skipped"; exit 0; }
QT_QPA_PLATFORM=offscreen "$tool" "$@"
