#!/usr/bin/env bash
# Builds everything and runs every test: g++ (all tests), the arm64 cross
# build (all tests, under qemu-aarch64), the Debian packages for amd64 and
# arm64 (lintian, the service units' exposure and the agent's system call
# filter), both installed and used in booted Debian systems of each, clang
# (warnings and the thread-safety analysis, all tests under its optimiser,
# then the names of functions, methods and fields), clang with
# AddressSanitizer + UndefinedBehaviorSanitizer (all tests), clang with
# ThreadSanitizer (the threaded parts), then every fuzz target, sharing a
# bounded time.
#   FUZZ_SECONDS=180 by default (in all, not per target).
set -euo pipefail
cd "$(dirname "$0")"
jobs=${JOBS:-$(nproc)}
scripts/install-deps.sh --all

step() { printf '\n=== %s ===\n' "$*"; }
# Why each test that the last ctest run in build folder $1 skipped was skipped.
skips() {
  [ -f "$1/Testing/Temporary/LastTest.log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /: Skipped$/ { getline why; print "skipped " name ": " why }' \
    "$1/Testing/Temporary/LastTest.log"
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
scripts/check-install.sh amd64 arm64

step "clang: build and test"
cmake --preset clang
cmake --build --preset clang -j "$jobs"
ctest --preset clang -j "$jobs"

step "clang-tidy: names of functions, methods and fields"
scripts/check-names.sh build/clang

step "clang AddressSanitizer + UndefinedBehaviorSanitizer: build and test"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
skips build/asan

step "clang ThreadSanitizer: build and test the threaded parts"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

step "libFuzzer: every parser of outside input, ${FUZZ_SECONDS:-180}s in all"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-180}"

step "all passed"
