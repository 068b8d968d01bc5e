#!/usr/bin/env bash
# Session store: List over 5,000 sessions and Save of a 2,000-message session.
set -euo pipefail
build="${1:-build}"
"$build/bench/store_bench"
