#!/usr/bin/env bash
# Builds the Debian packages, opsagent and opsconsole, for amd64 and arm64
# unless other architectures are named, into build/deb/, and checks each with
# lintian (any error fails the build; warnings are shown).
#   scripts/build-debs.sh [--out DIR] [--version VERSION] [--no-lintian] [ARCH...]
#     --out DIR          write the packages to DIR instead
# The packages and build logs of the architectures built are removed first;
# those of others stay.
#     --version VERSION  build them as VERSION: a copy of the sources gets a
#                        new top entry in debian/changelog (the tree is left
#                        as it is)
#     --no-lintian       skip lintian
# arm64 is cross-built with Debian's aarch64 toolchain (scripts/install-deps.sh
# --all). Compilations go through ccache when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/deb version="" lintian=1 archs=()
while [ $# -gt 0 ]; do
  case $1 in
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --no-lintian) lintian=0; shift ;;
    -*) echo "usage: $0 [--out DIR] [--version VERSION] [--no-lintian] [ARCH...]" >&2; exit 2 ;;
    *) archs+=("$1"); shift ;;
  esac
done
[ ${#archs[@]} -gt 0 ] || archs=(amd64 arm64)
mkdir -p "$out"
out=$(realpath "$out")
for arch in "${archs[@]}"; do
  rm -f "$out"/*_"$arch".deb "$out"/*_"$arch".buildinfo "$out"/*_"$arch".changes "$out/build-$arch.log"
done
export DEB_BUILD_OPTIONS="parallel=${JOBS:-$(nproc)} nocheck noautodbgsym"
# The programs in the packages are stripped and no debug symbol packages are
# made, so nothing is compiled with debug information (-g makes the same
# code, more slowly).
export DEB_CXXFLAGS_STRIP="${DEB_CXXFLAGS_STRIP:-} -g"
# CMake takes its compiler launcher from the environment. The sources are
# always copied to the same place, so that the paths in the compiler's flags,
# and with them ccache's keys, stay the same from one build to the next.
# debhelper gives the build a home folder of its own, inside the tree, so
# ccache's cache and settings are named here.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # (With CCACHE_DIR given, the settings are the cache's own.)
  conf=${XDG_CONFIG_HOME:-$HOME/.config}/ccache/ccache.conf
  if [ -z "${CCACHE_DIR:-}${CCACHE_CONFIGPATH:-}" ] && [ -f "$conf" ]; then export CCACHE_CONFIGPATH=$conf; fi
  CCACHE_DIR=$(ccache -k cache_dir)
  export CCACHE_DIR
fi
srcroot=build/deb-src

# A new top entry for debian/changelog: version $1, in the format of the
# entries below it.
changelog_entry() {
  printf '%s (%s) unstable; urgency=medium\n\n  * Rebuilt as %s.\n\n -- %s  %s\n\n' \
    "$(dpkg-parsechangelog -S Source)" "$1" "$1" "$(dpkg-parsechangelog -S Maintainer)" \
    "$(date -R)"
}

for arch in "${archs[@]}"; do
  # dpkg-buildpackage builds inside a source tree and writes the packages
  # beside it.
  src="$srcroot/$arch"
  rm -rf "$srcroot"
  mkdir -p "$src"
  tar --exclude=./build --exclude=./.git --exclude=./.cache -cf - . | tar -xf - -C "$src"
  if [ -n "$version" ]; then
    { changelog_entry "$version"; cat debian/changelog; } >"$src/debian/changelog"
  fi
  log="$out/build-$arch.log"
  echo "building the $arch packages (log: $log)"
  if ! (cd "$src" && dpkg-buildpackage -B -us -uc --host-arch="$arch") >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "the $arch packages failed to build; the whole log is $log" >&2
    exit 1
  fi
  mv "$srcroot"/*.deb "$srcroot"/*.buildinfo "$srcroot"/*.changes "$out"/
  rm -rf "$srcroot"
done

status=0
if [ $lintian = 1 ]; then
  for deb in "$out"/*.deb; do
    echo "lintian $(basename "$deb")"
    lintian --fail-on error --tag-display-limit 0 "$deb" || status=1
  done
fi
ls -l "$out"/*.deb
exit $status
