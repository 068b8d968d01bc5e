#!/usr/bin/env bash
# MCP client: tools/call round trip through the manager against a bare pipe
# client, and whether a slow reload blocks statuses or calls.
set -euo pipefail
build="$1"
"$build/bench/mcp_bench" "$build/fakes/fake_mcp"
