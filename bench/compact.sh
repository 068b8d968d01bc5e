#!/usr/bin/env bash
# Bytes per model request over a 300-turn scripted chat, with and without compaction.
set -euo pipefail
build="$1"
"$build/bench/compact_bench"
