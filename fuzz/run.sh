#!/bin/sh
# Usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET]
# Runs TARGET_fuzz (TARGET: rpc, the default, or tls_settings) from BUILD_DIR (configured with -DOPSAGENT_FUZZ=ON and clang)
# for SECONDS on a scratch copy of the seed corpus, so the repository's
# corpus stays as it is. Exits non-zero on a crash, leak, timeout or
# out-of-memory, leaving the reproducer in BUILD_DIR/fuzz/.
set -eu

if [ $# -ne 2 ] && [ $# -ne 3 ]; then
  echo "usage: $0 BUILD_DIR SECONDS [TARGET]" >&2
  exit 2
fi
build=$1
seconds=$2
target=${3:-rpc}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/fuzz/${target}_fuzz
if [ ! -x "$bin" ]; then
  echo "$bin not found: configure with -DOPSAGENT_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ and build ${target}_fuzz" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$here/corpus/$target" "$work/corpus"
mkdir "$work/artifacts"

# The fuzzer's progress lines go to a log; a run that passes shows its
# final statistics, one that fails the end of the log.
if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1; then
  grep -E '^(Done|stat::)' "$work/fuzz.log" || tail -n 5 "$work/fuzz.log"
  exit 0
fi
tail -n 80 "$work/fuzz.log" >&2
echo "${target}_fuzz failed; reproducers:" >&2
for f in "$work/artifacts"/*; do
  [ -e "$f" ] || continue
  cp "$f" "$build/fuzz/"
  echo "  $build/fuzz/$(basename "$f")" >&2
done
exit 1
