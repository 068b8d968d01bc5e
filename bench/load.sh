#!/usr/bin/env bash
# Load on the real binary over loopback: 200 clients on /api/state and /api/sessions
# for 30 s, 32 turns streaming at once, 1,000 sessions created and deleted while turns
# stream. Exits non-zero on any error.
set -euo pipefail
build="$1"
uptime
"$build/bench/load_bench" "$build/velk" --clients 200 --seconds 30 --streams 32 --sessions 1000
