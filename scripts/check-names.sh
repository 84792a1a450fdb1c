#!/usr/bin/env bash
# Usage: scripts/check-names.sh [BUILD_DIR]
#
# Checks the names of functions, methods and fields against .clang-tidy over
# every file of BUILD_DIR's compilation database (default build/clang, made
# by `cmake --preset clang`). Prints each name that breaks the rule and exits
# non-zero when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/clang}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "$build/compile_commands.json not found: cmake --preset clang" >&2
  exit 2
fi
root=$(pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! run-clang-tidy -p "$build" -quiet -j "${JOBS:-$(nproc)}" \
    -header-filter="^$root/(cli|pkg|server|utils|tests|fuzz|bench)/" \
    "^$root/(cli|pkg|server|utils|tests|fuzz|bench)/" >"$out" 2>&1; then
  grep -E 'error:|warning:' "$out" | sort -u >&2 || cat "$out" >&2
  echo "names: see .clang-tidy for the rule" >&2
  exit 1
fi
echo "names: OK"
