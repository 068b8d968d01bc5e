#!/usr/bin/env bash
# read_file on its largest file and the fixed cost of run_command.
set -euo pipefail
build="$1"
"$build/bench/tools_files_bench"
