#!/usr/bin/env bash
# Builds everything and runs every test: g++ (all tests), clang (build only:
# warnings and the thread-safety analysis), clang with AddressSanitizer +
# UndefinedBehaviorSanitizer (all tests), clang with ThreadSanitizer (the
# threaded parts), then every fuzz target, sharing a bounded time.
#   FUZZ_SECONDS=180 by default (in all, not per target).
set -euo pipefail
cd "$(dirname "$0")"
jobs=${JOBS:-$(nproc)}
scripts/install-deps.sh --all

step() { printf '\n=== %s ===\n' "$*"; }

step "clang-format: every C++ file formatted"
scripts/check-format.sh

step "g++: build and test"
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

step "clang: build"
cmake --preset clang
cmake --build --preset clang -j "$jobs"

step "clang AddressSanitizer + UndefinedBehaviorSanitizer: build and test"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

step "clang ThreadSanitizer: build and test the threaded parts"
cmake --preset tsan
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs"

step "libFuzzer: every parser of outside input, ${FUZZ_SECONDS:-180}s in all"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
fuzz/run.sh build/fuzz "${FUZZ_SECONDS:-180}"

step "all passed"
