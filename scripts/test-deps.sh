#!/usr/bin/env bash
# Test set-up: installs the real peers and drivers the tests use (npm packages) into
# a cache folder outside the repository. Idempotent; quiet when everything is present.
set -euo pipefail
cache="${VELK_TEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velk-test}"
mkdir -p "$cache"
command -v npm >/dev/null 2>&1 || { echo "test-deps: npm not found; tests that need node will skip" >&2; exit 0; }
need=()
[ -e "$cache/node_modules/@modelcontextprotocol/server-everything/package.json" ] || need+=(@modelcontextprotocol/server-everything)
# The browser driver for the page's tests; the browser is Debian's chromium.
[ -e "$cache/node_modules/playwright-core/package.json" ] || need+=(playwright-core)
[ ${#need[@]} -eq 0 ] && exit 0
cd "$cache"
[ -f package.json ] || echo '{"name":"velk-test-deps","private":true}' > package.json
npm install --silent --no-audit --no-fund "${need[@]}" >/dev/null
