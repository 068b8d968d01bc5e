#!/usr/bin/env bash
# Model client: streaming cost per chunk against a plain read, and cancel latency.
set -euo pipefail
"$1/bench/tolm_bench"
