#!/usr/bin/env bash
# Start-up time, idle memory and binary size of velk.
set -euo pipefail
build="$1"
"$build/bench/startup_bench" "$build/velk" "$build/bench/floor_server"
tmp=$(mktemp)
strip -o "$tmp" "$build/velk"
echo "stripped binary: $(stat -c %s "$tmp") bytes"
rm -f "$tmp"
