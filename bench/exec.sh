#!/usr/bin/env bash
# A whole `velk exec` turn against the fake model service beside the peer's headless
# run, `opencode run` of the npm package opencode-ai (pinned below), interleaved: wall
# time and peak memory. The peer is installed here, into a cache outside the
# repository, and nowhere else; without npm or the network the benchmark runs VELK alone.
set -euo pipefail
build="$(cd "$1" && pwd)"
rounds="${ROUNDS:-10}"
peer_version=1.19.5
cache="${VELK_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velk-bench}"
prefix="$cache/opencode-$peer_version"
peer="$prefix/node_modules/opencode-linux-x64/bin/opencode"
if [ ! -x "$peer" ] && command -v npm >/dev/null; then
  mkdir -p "$prefix"
  npm install --prefix "$prefix" --no-save --no-audit --no-fund --loglevel=error \
    "opencode-ai@$peer_version" >&2 || true
fi
if [ ! -x "$peer" ]; then
  echo "peer opencode-ai@$peer_version not installed: VELK alone" >&2
  exec "$build/bench/exec_bench" "$build/velk" "$rounds"
fi
# The peer reaches the fake service as an OpenAI-compatible provider "fake"; its
# provider package comes from its own cache (filled on its first run).
config=$(cat <<JSON
{"\$schema":"https://opencode.ai/config.json","autoupdate":false,"share":"disabled",
 "model":"fake/tolm-marmota","small_model":"fake/tolm-marmota",
 "provider":{"fake":{"npm":"@ai-sdk/openai-compatible","name":"fake",
   "options":{"baseURL":"{base_url}","apiKey":"sk-bench-123456789"},
   "models":{"tolm-marmota":{"name":"tolm-marmota"}}}}}
JSON
)
export PEER_ENV_XDG_CACHE_HOME="$cache/opencode-cache"
export PEER_ENV_OPENCODE_DISABLE_AUTOUPDATE=1
export PEER_ENV_OPENCODE_DISABLE_MODELS_FETCH=1
export PEER_ENV_OPENCODE_DISABLE_LSP_DOWNLOAD=1
export PEER_ENV_OPENCODE_CONFIG_CONTENT="$config"
exec "$build/bench/exec_bench" "$build/velk" "$rounds" -- "$peer" run "Say hello."
