#!/usr/bin/env bash
# Memory of runs nobody watches: 20 runs streaming 5,000 deltas each at once.
set -euo pipefail
build="$(cd "$1" && pwd)"
uptime
"$build/bench/runs_bench" "$build/velk" 20 5000
