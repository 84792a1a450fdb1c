#!/usr/bin/env bash
# Usage: fuzz/run.sh [--long] [--jobs N] BUILD_DIR SECONDS [TARGET...]
#
# Runs the libFuzzer targets built in BUILD_DIR (the fuzz preset: build/fuzz).
#   default  SECONDS is the whole budget, shared among the targets by the
#            weights below; each runs on a scratch copy of its seed corpus,
#            so the repository's corpus stays as it is. The test command's
#            mode.
#   --long   every target runs SECONDS, on BUILD_DIR/fuzz/corpus/TARGET,
#            which starts as a copy of the seed corpus and is kept, so long
#            runs build on each other (fold what they find back into the
#            repository with libFuzzer's -merge=1 when it is worth keeping).
#            Each run's log is kept in BUILD_DIR/fuzz/logs/.
#   --jobs N runs N targets at a time (default 1).
#   TARGET   only these targets (default: all).
# Prints one line of final statistics per target. Exits non-zero when any
# target met a crash, leak, timeout or out-of-memory; its log's end is shown
# and the reproducer copied to BUILD_DIR/fuzz/.
set -euo pipefail

# target weight max_len: the weight is the target's share of the default
# budget; max_len lets some inputs be large enough to show quadratic time.
TARGETS="
rpc_fuzz            30  1048576
agent_messages_fuzz 30  1048576
json_fuzz           25  1048576
records_fuzz        20   262144
procfs_files_fuzz   30  4194304
socket_tables_fuzz  25  1048576
netlink_fuzz        15    65536
scan_tree_fuzz      35  1048576
tls_settings_fuzz   15    65536
"

long=0
jobs=1
while [ $# -gt 0 ]; do
  case $1 in
    --long) long=1; shift ;;
    --jobs) jobs=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 2 ]; then
  sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

declare -A weight maxlen
order=()
total=0
while read -r name w len; do
  [ -n "$name" ] || continue
  weight[$name]=$w
  maxlen[$name]=$len
  order+=("$name")
  total=$((total + w))
done <<<"$TARGETS"
if [ $# -gt 0 ]; then
  for t in "$@"; do
    [ -n "${weight[$t]:-}" ] || { echo "unknown target $t" >&2; exit 2; }
  done
  total=0
  for t in "$@"; do total=$((total + weight[$t])); done
  order=("$@")
fi
for t in "${order[@]}"; do
  if [ ! -x "$build/fuzz/$t" ]; then
    echo "$build/fuzz/$t not found: cmake --preset fuzz && cmake --build --preset fuzz" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs one target; its summary goes to $work/$t.summary, its log to $work/$t.log.
run_one() {
  local t=$1 secs corpus
  if [ "$long" = 1 ]; then
    secs=$seconds
    corpus=$build/fuzz/corpus/$t
    if [ ! -d "$corpus" ]; then
      mkdir -p "$corpus"
      cp "$here/corpus/$t"/* "$corpus/"
    fi
  else
    secs=$((seconds * weight[$t] / total))
    [ "$secs" -ge 5 ] || secs=5
    corpus=$work/$t.corpus
    cp -R "$here/corpus/$t" "$corpus"
  fi
  mkdir -p "$work/$t.artifacts"
  local log=$work/$t.log
  if [ "$long" = 1 ]; then
    mkdir -p "$build/fuzz/logs"
    log=$build/fuzz/logs/$t-$(date +%Y%m%d-%H%M%S).log
    ln -sf "$log" "$work/$t.log"
  fi
  local status=passed
  if ! "$build/fuzz/$t" -max_total_time="$secs" -max_len="${maxlen[$t]}" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$t.artifacts/" \
      "$corpus" >"$log" 2>&1; then
    status=FAILED
  fi
  local done execs rate
  done=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/$t.log" | tail -n 1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log" | tail -n 1)
  printf '%-19s %4ss  execs %-10s exec/s %-6s %s  %s\n' "$t" "$secs" "${execs:-?}" \
    "${rate:-?}" "$(echo "$done" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9A-Za-z]+' || echo 'cov: ?')" \
    "$status" >"$work/$t.summary"
}

running=0
for t in "${order[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for t in "${order[@]}"; do
  cat "$work/$t.summary"
done
for t in "${order[@]}"; do
  grep -q 'FAILED$' "$work/$t.summary" || continue
  failed=1
  echo "--- $t: end of its log ---" >&2
  tail -n 60 "$work/$t.log" >&2
  for f in "$work/$t.artifacts"/*; do
    [ -e "$f" ] || continue
    cp "$f" "$build/fuzz/$t-$(basename "$f")"
    echo "reproducer: $build/fuzz/$t-$(basename "$f")" >&2
  done
done
exit "$failed"
