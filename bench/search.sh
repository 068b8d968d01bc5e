#!/usr/bin/env bash
# Search over 5,000 sessions of 100 messages: first and repeated search.
set -euo pipefail
build="${1:-build}"
"$build/bench/search_bench"
