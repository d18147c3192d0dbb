#!/usr/bin/env bash
# Usage: scripts/symbols.sh LIBRARY [SYMBOLS-FILE]
# Prints the symbols file of libtrel1 for LIBRARY (the built libtrel.so):
# every exported trel_ function and the version node, each with the version
# that first had it, taken from SYMBOLS-FILE (default debian/libtrel1.symbols)
# where it is listed there, else the version of debian/changelog. Written
# to the symbols file after the library gains a function:
#   scripts/symbols.sh build/default/src/libs/trel/libtrel.so > /tmp/s && mv /tmp/s debian/libtrel1.symbols
set -euo pipefail
lib=$1
cd "$(dirname "$0")/.."
old=${2:-debian/libtrel1.symbols}
version=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\].*/\1/p')

echo "$soname libtrel1 #MINVER#"
echo "* Build-Depends-Package: libtrel-dev"
nm -D --defined-only "$lib" | awk '{ print $3 }' | sed 's/@@/@/' |
  awk '/^TREL_[0-9]+$/ { print $0 "@" $0; next } /^trel_/ { print }' | LC_ALL=C sort |
  while read -r sym; do
    was=$( { [ -f "$old" ] && awk -v s="$sym" '$1 == s { print $2 }' "$old"; } || true)
    echo " $sym ${was:-$version}"
  done
