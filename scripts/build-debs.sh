#!/usr/bin/env bash
# Builds the Debian packages of the agent, for amd64 and arm64 unless other
# architectures are named, into build/deb/, and checks each with lintian
# (any error fails the build; warnings are shown).
#   scripts/build-debs.sh [ARCH...]
# arm64 is cross-built with Debian's aarch64 toolchain (scripts/install-deps.sh --all).
set -euo pipefail
cd "$(dirname "$0")/.."
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64)
out=build/deb
rm -rf "$out"
mkdir -p "$out"
export DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} nocheck noautodbgsym"

for arch in "${archs[@]}"; do
  # dpkg-buildpackage builds inside a source tree and writes the packages
  # beside it: each architecture gets its own copy under build/deb/.
  src="$out/src-$arch"
  mkdir -p "$src"
  tar --exclude=./build --exclude=./.git --exclude=./.cache -cf - . | tar -xf - -C "$src"
  echo "building the $arch package (log: $src.log)"
  if ! (cd "$src" && dpkg-buildpackage -B -us -uc --host-arch="$arch") >"$src.log" 2>&1; then
    tail -n 40 "$src.log" >&2
    echo "the $arch package failed to build; the whole log is $src.log" >&2
    exit 1
  fi
  rm -rf "$src"
done

status=0
for deb in "$out"/*.deb; do
  echo "lintian $(basename "$deb")"
  lintian --fail-on error --tag-display-limit 0 "$deb" || status=1
done
ls -l "$out"/*.deb
exit $status
