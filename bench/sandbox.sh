#!/usr/bin/env bash
# The time the command sandbox adds to run_command "true", each mode against "off".
set -euo pipefail
build="$1"
"$build/bench/sandbox_bench" "$build/velk" "${2:-40}"
