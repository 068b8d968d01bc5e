#!/usr/bin/env bash
# The page in Debian's chromium: start-up with 1,000 sessions, opening a 1,000-message
# chat and streaming 5,000 deltas into it (bench/ui_bench.mjs); then its anchor, the
# same start with a script that only puts the session list in the page (--floor).
#
#   bench/ui.sh BUILD [REV]
#
# With a git revision REV, the page of that revision (its ui/ folder) is measured first
# against the same velk, so that a change to the page is measured before and after in
# one run.
set -euo pipefail
build="$1"
rev="${2:-}"
if ! command -v node >/dev/null 2>&1; then
  echo "ui bench: skipped: node is not installed"
  exit 0
fi
here="$(cd "$(dirname "$0")" && pwd)"
uptime
if [ -n "$rev" ]; then
  old="$(mktemp -d)"
  trap 'rm -rf "$old"' EXIT
  git -C "$here/.." archive "$rev" ui | tar -x -C "$old"
  echo "== the page of $rev"
  node "$here/ui_bench.mjs" "$build" --ui "$old/ui"
  echo "== the page built into velk"
fi
node "$here/ui_bench.mjs" "$build"
node "$here/ui_bench.mjs" "$build" --floor
uptime
