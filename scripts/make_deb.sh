#!/usr/bin/env bash
# Usage: scripts/make_deb.sh [OUT_DIR]
# Builds the Debian packages (libtrel1, libtrel-dev, trel-tools,
# python3-trel) from a copy of this tree in OUT_DIR (build/deb), so that
# nothing is written beside the tree, and checks them with lintian, which
# must find no error and no warning; what it says at the info level is
# printed and kept in OUT_DIR/lintian.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/deb}")
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
src=$out/trel-$version

rm -rf "$out"
mkdir -p "$src"
# The tree as it stands (uncommitted changes too), without builds and git.
tar --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$src" -xf -

jobs=${JOBS:-$(nproc)}
( cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc ) >"$out/build.log" 2>&1 ||
  { tail -60 "$out/build.log" >&2; echo "make deb: dpkg-buildpackage failed ($out/build.log)" >&2; exit 1; }

changes=$(ls "$out"/trel_"$version"_*.changes)
# --fail-on error,warning: only info-level (and overridden) tags may remain.
if ! lintian --display-info --fail-on error,warning "$changes" >"$out/lintian.txt" 2>&1; then
  cat "$out/lintian.txt" >&2
  echo "make deb: lintian found errors or warnings" >&2
  exit 1
fi
echo "make deb: packages in $out:"
ls -1 "$out"/*.deb
echo "lintian (no errors, no warnings):"
if [ -s "$out/lintian.txt" ]; then cat "$out/lintian.txt"; else echo "  nothing to report"; fi
