#!/usr/bin/env bash
# The grep and glob tools against ripgrep and fd (single-threaded, same folders
# excluded) on a generated tree, and apply_patch with a 200-hunk patch.
#
#   bench/tools_search.sh BUILD
#
# VELK_BENCH_DATA: folder for the generated tree
#                  (default ${XDG_CACHE_HOME:-$HOME/.cache}/velk-bench)
# VELK_GEN_TREE:   the tree generator (default ../shared/tools/gen_tree.py beside the
#                  repository)
set -euo pipefail
build="$(cd "$1" && pwd)"
bench="$build/bench/tools_search_bench"
data="${VELK_BENCH_DATA:-${XDG_CACHE_HOME:-$HOME/.cache}/velk-bench}"
gen="${VELK_GEN_TREE:-$(dirname "$0")/../../shared/tools/gen_tree.py}"
tree="$data/tree"
needle=NEEDLE_TOKEN_XYZZY

if [ ! -d "$tree" ]; then
  mkdir -p "$data"
  python3 "$gen" "$tree"
fi
fd=$(command -v fdfind || command -v fd)
for t in rg hyperfine; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

# The folders the tools never enter, excluded from the anchors too.
rg_ex="" fd_ex=""
for d in .git .idea .next .venv .vscode __pycache__ build dist node_modules target venv; do
  rg_ex+=" -g !$d/"
  fd_ex+=" -E $d"
done
rg_cmd="rg -j1 -n --no-ignore --hidden$rg_ex $needle $tree"
fd_cmd="$fd -j1 --no-ignore --hidden$fd_ex -g"

echo "tree: $tree ($(find "$tree" -type f | wc -l) files)"
echo "grep lines: velk $("$bench" grep "$tree" "$needle" | wc -l), rg $($rg_cmd | wc -l)" \
  "(rg also hides files with NUL bytes)"

json=$(mktemp)
trap 'rm -f "$json"' EXIT
# Runs two commands in one hyperfine session and prints their means and ratio.
pair() {
  local label="$1" ours="$2" anchor="$3"
  hyperfine -N -w 3 -r "${RUNS:-20}" --export-json "$json" "$ours" "$anchor" >/dev/null
  python3 - "$json" "$label" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[0]["mean"] * 1000, r[1]["mean"] * 1000
print(f"{sys.argv[2]:<28} velk {a:7.1f} ms   anchor {b:7.1f} ms   ratio {a / b:.2f}")
EOF
}
pair "grep $needle vs rg" "$bench grep $tree $needle" "$rg_cmd"
pair "glob **/*.c vs fd" "$bench glob $tree **/*.c" "$fd_cmd **/*.c $tree"
pair "glob **/f0099* vs fd" "$bench glob $tree **/f0099*" "$fd_cmd **/f0099* $tree"
"$bench" patch 200
