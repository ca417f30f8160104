#!/usr/bin/env bash
# build.sh [DIR [cmake options...]]: configures (once) and builds the tree into DIR (default build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
shift || true
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir"
