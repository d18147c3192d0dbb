#!/usr/bin/env bash
# Installs with apt-get whatever of scripts/packages.txt is missing, plus the
# compiler-rt that matches the installed clang (the fuzz targets need it).
# Without root and without sudo it says what is missing and carries on, so
# the tests that need those programs skip and name them.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' scripts/packages.txt | grep -v '^$')

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

install() {
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      sudo="sudo -n"
    else
      echo "setup: not root; missing packages: $*" >&2
      return 0
    fi
  fi
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$@" >/dev/null
}

[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# clang's runtime comes in a package named after its major version.
if command -v clang >/dev/null 2>&1; then
  major=$(clang -dumpversion | cut -d. -f1)
  rt="libclang-rt-${major}-dev"
  dpkg -s "$rt" >/dev/null 2>&1 || install "$rt"
fi
