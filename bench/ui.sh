#!/usr/bin/env bash
# The page in Debian's chromium: start-up with 1,000 sessions, opening a 1,000-message
# chat and streaming 5,000 deltas into it (bench/ui_bench.mjs); then its anchor, the
# same start with a script that only puts the session list in the page (--floor).
#
#   bench/ui.sh BUILD [REV]
#
# With a git revision REV, the page of that revision (its ui/ folder) is measured first,
# built into a velk made from this tree's code (in the cache folder), so that a change
# to the page is measured before and after in one run, both served by the same engine
# over the browser's real connections.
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
  repo="$here/.."
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/velk-bench/ui-rev"
  mkdir -p "$cache/src" "$cache/run/fakes"
  # This tree's code (times kept, so a second run rebuilds only what changed) with the
  # page of REV in place of its own.
  rm -rf "$cache/src"/{ui,cmake,src,tests,fuzz,bench}
  cp -a "$repo/CMakeLists.txt" "$repo/cmake" "$repo/src" "$repo/tests" "$repo/fuzz" "$repo/bench" "$cache/src/"
  git -C "$repo" archive "$rev" ui | tar -x -C "$cache/src"
  find "$cache/src/ui" -type f -exec touch {} +
  cmake -S "$cache/src" -B "$cache/build" -G Ninja >/dev/null
  cmake --build "$cache/build" --target velk >/dev/null
  ln -sf "$cache/build/velk" "$cache/run/velk"
  ln -sf "$(cd "$build" && pwd)/fakes/fake_tolm_server" "$cache/run/fakes/fake_tolm_server"
  echo "== the page of $rev"
  node "$here/ui_bench.mjs" "$cache/run"
  echo "== the page built into velk"
fi
node "$here/ui_bench.mjs" "$build"
node "$here/ui_bench.mjs" "$build" --floor
uptime
