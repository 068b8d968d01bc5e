#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Idempotent and quiet when everything is already there.
set -euo pipefail

pkgs=(build-essential cmake ninja-build pkg-config libboost1.81-dev
      libcurl4-openssl-dev nlohmann-json3-dev libre2-dev fonts-inter-variable
      ca-certificates libgtest-dev libgmock-dev clang-format bubblewrap)
if [ "${1:-}" = "--test" ]; then
  # chromium: the browser the page's tests drive (through playwright-core).
  pkgs+=(nodejs npm chromium)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # node and npm may come from outside Debian's packages; a working binary is enough.
    case "$p" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
