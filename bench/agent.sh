#!/usr/bin/env bash
# Message assembly of a model request over a 2,000-message session.
set -euo pipefail
build="$1"
"$build/bench/agent_bench"
