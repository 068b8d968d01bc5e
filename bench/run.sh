#!/usr/bin/env bash
# Runs every benchmark script (bench/*.sh except this one) against a build folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build}" && pwd)"
# The benchmark programs are not part of the default build.
cmake --build "$build" --target benches
for s in "$here"/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")"
  "$s" "$build"
done
