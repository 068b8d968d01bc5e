#!/usr/bin/env bash
# Checkpoints: the cost a checkpoint adds to a 1 MB write, and listing a 200-turn session.
set -euo pipefail
build="${1:-build}"
"$build/bench/checkpoint_bench"
