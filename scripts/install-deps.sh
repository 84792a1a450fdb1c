#!/usr/bin/env bash
# Installs, with apt-get, whatever the build needs that this machine lacks.
#   scripts/install-deps.sh --build   compiler, CMake, Ninja, OpenSSL 3 (libssl-dev),
#                                     the line-editing library of the console
#                                     (libedit) and the event loop of its server
#                                     (standalone Asio, libasio-dev) and its
#                                     store (SQLite, libsqlite3-dev)
#   scripts/install-deps.sh --all     also ccache (the test command compiles
#                                     through it), clang, its fuzzer runtime,
#                                     GoogleTest, Google Benchmark, the tools the tests run
#                                     (tmux drives the console in a terminal),
#                                     the arm64 cross toolchain with qemu, the
#                                     arm64 run-time libraries, OpenSSL, libedit and SQLite,
#                                     the Debian packaging tools, and what installs
#                                     the packages into booted Debian systems
#                                     (mmdebstrap, systemd-nspawn, qemu-user-static)
# Does nothing when everything is there.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/include/editline/readline.h ] || need+=(libedit-dev)
[ -e /usr/include/asio.hpp ] || need+=(libasio-dev)
# OpenSSL 3, linked into the agent for TLS.
[ -e /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
# SQLite, the server's store of its fleet (not linked into the agent).
[ -e /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
if [ "${1:-}" = "--all" ]; then
  command -v ccache >/dev/null || need+=(ccache)
  command -v clang++ >/dev/null || need+=(clang)
  command -v clang-format >/dev/null || need+=(clang-format)
  command -v run-clang-tidy >/dev/null || need+=(clang-tidy)
  command -v ip >/dev/null || need+=(iproute2)
  command -v taskset >/dev/null || need+=(util-linux)
  command -v python3 >/dev/null || need+=(python3)
  command -v tmux >/dev/null || need+=(tmux)
  [ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  [ -e /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
  [ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null ||
    need+=(libclang-rt-14-dev)
  # arm64: cross compiler, user emulation, and Debian's arm64 C and C++
  # run-time libraries (loaded by the emulated programs; the arm64 package's
  # dependencies are read from them).
  command -v aarch64-linux-gnu-g++ >/dev/null || need+=(g++-aarch64-linux-gnu)
  command -v qemu-aarch64 >/dev/null || need+=(qemu-user)
  dpkg -s libc6:arm64 >/dev/null 2>&1 || need+=(libc6:arm64)
  dpkg -s libstdc++6:arm64 >/dev/null 2>&1 || need+=(libstdc++6:arm64)
  # OpenSSL for the arm64 agent (the same version as the amd64 one: they
  # share their headers).
  dpkg -s libssl-dev:arm64 >/dev/null 2>&1 || need+=(libssl-dev:arm64)
  # The console's line editing, for the arm64 package.
  dpkg -s libedit-dev:arm64 >/dev/null 2>&1 || need+=(libedit-dev:arm64)
  # The server's store, for the arm64 package.
  dpkg -s libsqlite3-dev:arm64 >/dev/null 2>&1 || need+=(libsqlite3-dev:arm64)
  # Debian packages, their checks, and the service unit's checks.
  command -v dpkg-buildpackage >/dev/null || need+=(dpkg-dev)
  command -v dh >/dev/null || need+=(debhelper)
  command -v lintian >/dev/null || need+=(lintian)
  command -v systemd-analyze >/dev/null || need+=(systemd)
  command -v strace >/dev/null || need+=(strace)
  # The packages installed and run in booted Debian systems
  # (scripts/check-install.sh): root file systems, containers, arm64 ones
  # through binfmt_misc, and the certificates of the README.
  command -v mmdebstrap >/dev/null || need+=(mmdebstrap)
  command -v systemd-nspawn >/dev/null || need+=(systemd-container)
  command -v qemu-aarch64-static >/dev/null || need+=(qemu-user-static)
  command -v openssl >/dev/null || need+=(openssl)
fi
[ ${#need[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${need[*]} (install them as root: apt-get install ${need[*]})" >&2
  exit 1
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
if [[ " ${need[*]}" == *":arm64"* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
fi
apt-get update -qq
apt-get install -y -qq "${need[@]}"
