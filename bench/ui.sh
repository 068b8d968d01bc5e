#!/usr/bin/env bash
# The page in Debian's chromium: start-up with 1,000 sessions, opening a 1,000-message
# chat and streaming 5,000 deltas into it (bench/ui_bench.mjs); then its anchor, the
# same start with a script that only puts the session list in the page (--floor).
set -euo pipefail
build="$1"
if ! command -v node >/dev/null 2>&1; then
  echo "ui bench: skipped: node is not installed"
  exit 0
fi
uptime
node "$(dirname "$0")/ui_bench.mjs" "$build"
node "$(dirname "$0")/ui_bench.mjs" "$build" --floor
uptime
