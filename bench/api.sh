#!/usr/bin/env bash
# Run stream of the HTTP API: relay cost and latency per chunk, 16 concurrent streams.
set -euo pipefail
build="$1"
uptime
"$build/bench/api_bench" "$build/velk"
