#!/usr/bin/env bash
# Builds everything and runs every test: the format; g++ (all tests); the
# arm64 cross build (all tests, under qemu-aarch64); the Debian packages for
# amd64 and arm64 (lintian, the service units' exposure and the agent's
# system call filter), both installed and used in booted Debian systems of
# each; clang with AddressSanitizer + UndefinedBehaviorSanitizer (its
# warnings and the thread-safety analysis, all tests, then the names of
# functions, methods and fields); clang with ThreadSanitizer (the threaded
# parts); then every fuzz target, sharing a bounded time.
#   FUZZ_SECONDS=180 by default (in all, not per target).
#   JOBS=N           parallel jobs (default: the number of cores).
# Every compilation goes through ccache, so a second run compiles only what
# changed. The root file systems of the installation step are made in the
# background while the code compiles. Each step prints its time at its end
# (wall clock, and the CPU time of what it ran), and the last line the total.
set -euo pipefail
cd "$(dirname "$0")"
jobs=${JOBS:-$(nproc)}

# --- Steps and their times.
t_start=$SECONDS step_name="" step_t0=0 step_cpu0="0 0" cpu="0 0" summary=""
times_file=$(mktemp)
# $cpu: the user and system CPU seconds of this shell and of every child it
# has waited for.
cpu_now() {
  times >"$times_file"
  cpu=$(awk '{ for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s[i] += t[1] * 60 + t[2] } }
             END { printf "%.0f %.0f", s[1], s[2] }' "$times_file")
}
# Ends the current step: its time, CPU time and the load average.
step_end() {
  [ -n "$step_name" ] || return 0
  local line
  cpu_now
  set -- $step_cpu0 $cpu
  line=$(printf '%5d s  (CPU %4d s user + %3d s sys)  %s' $((SECONDS - step_t0)) \
    $(($3 - $1)) $(($4 - $2)) "$step_name")
  printf -- '--- %s; load average %s\n' "$line" "$(cut -d' ' -f1-3 /proc/loadavg)"
  summary+="$line"$'\n'
  step_name=""
}
step() {
  step_end
  step_name=$*
  step_t0=$SECONDS
  cpu_now
  step_cpu0=$cpu
  printf '\n=== %s ===\n' "$*"
}
finish() {
  local status=$?
  [ $status = 0 ] || step_name+=" (FAILED)"
  step_end
  rootfs_stop
  cpu_now
  set -- $cpu $rootfs_cpu
  printf '\n%s%5d s  (CPU %4d s user + %3d s sys)  in all%s\n' "$summary" $((SECONDS - t_start)) \
    $(($1 + $3)) $(($2 + $4)) "$([ $status = 0 ] && echo ': all passed' || echo ", failed with status $status")"
  rm -f "$times_file"
}
trap finish EXIT

# Why each test that the last ctest run in build folder $1 skipped was skipped.
skips() {
  [ -f "$1/Testing/Temporary/LastTest.log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /: Skipped$/ { getline why; print "skipped " name ": " why }' \
    "$1/Testing/Temporary/LastTest.log"
}

step "packages this machine lacks (scripts/install-deps.sh --all)"
scripts/install-deps.sh --all
export CMAKE_CXX_COMPILER_LAUNCHER=ccache
# The Debian root file systems of the installation step are made in the
# background from here on (mostly downloads, and arm64's package scripts
# under emulation), by a process that is not this shell's child, so that its
# CPU time is counted apart from the steps': in build/rootfs/ its log, its
# process id, and at its end its status and CPU time.
rootfs=build/rootfs rootfs_cpu="0 0"
rm -rf "$rootfs"
mkdir -p "$rootfs"
( (
  echo $BASHPID >"$rootfs/pid"
  status=0
  scripts/check-install.sh --rootfs amd64 arm64 >"$rootfs/log" 2>&1 || status=$?
  times >"$rootfs/times"
  echo $status >"$rootfs/status"
) & )
# Waits for it; prints its log and its line of the summary; fails when it did.
rootfs_wait() {
  local line
  while [ ! -f "$rootfs/status" ]; do
    if [ -f "$rootfs/pid" ] && ! kill -0 "$(cat "$rootfs/pid")" 2>/dev/null && [ ! -f "$rootfs/status" ]; then
      cat "$rootfs/log" >&2
      echo "the root file systems' job ended without a status" >&2
      return 1
    fi
    sleep 1
  done
  cat "$rootfs/log"
  rootfs_cpu=$(awk '{ for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); s[i] += t[1] * 60 + t[2] } }
                    END { printf "%.0f %.0f", s[1], s[2] }' "$rootfs/times")
  set -- $rootfs_cpu
  line=$(printf '%5s    (CPU %4d s user + %3d s sys)  %s' "" "$1" "$2" \
    "Debian root file systems, made in the background")
  printf -- '--- %s\n' "$line"
  summary+="$line"$'\n'
  [ "$(cat "$rootfs/status")" = 0 ]
}
# Stops it if it still runs (when a step failed): the check-install.sh it
# waits for, which puts binfmt_misc back as it was.
rootfs_stop() {
  [ ! -f "$rootfs/status" ] && [ -f "$rootfs/pid" ] || return 0
  pkill -TERM -P "$(cat "$rootfs/pid")" 2>/dev/null || true
}

step "clang-format: every C++ file formatted"
scripts/check-format.sh

step "g++: build and test"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
skips build/release

step "arm64: cross-build with g++ 12, test under qemu-aarch64 user emulation"
cmake --preset arm64
cmake --build --preset arm64 -j "$jobs"
ctest --preset arm64 -j "$jobs"
skips build/arm64

step "Debian packages for amd64 and arm64, lintian, and the service units' checks"
scripts/build-debs.sh
scripts/check-unit.sh build/release/cli/client/opsagent build/release/cli/console/opsconsole

step "Debian packages installed, started and used under systemd: Debian 12 amd64 and arm64"
rootfs_wait
scripts/check-install.sh amd64 arm64

step "clang with AddressSanitizer + UndefinedBehaviorSanitizer (warnings, thread-safety): build and test"
cmake --preset clang
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs"
skips build/clang

step "clang-tidy: names of functions, methods and fields"
scripts/check-names.sh build/clang

step "clang ThreadSanitizer: build and test the threaded parts"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

step "libFuzzer: every parser of outside input, ${FUZZ_SECONDS:-180} s in all, $jobs at a time"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
fuzz/run.sh --jobs "$jobs" build/fuzz "${FUZZ_SECONDS:-180}"
step_end
