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
  # The servers the tests start themselves (rsyslog, nats-server) must not
  # become the host's services: nothing installed here is started, and those
  # that enable themselves are disabled again.
  local policy=/usr/sbin/policy-rc.d ours=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && ours=1
  fi
  local status=0
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$@" >/dev/null || status=$?
  [ -z "$ours" ] || $sudo rm -f "$policy"
  if command -v systemctl >/dev/null 2>&1; then
    for p in "$@"; do
      case "$p" in
        rsyslog) $sudo systemctl disable rsyslog.service >/dev/null 2>&1 || true ;;
        nats-server) $sudo systemctl disable nats-server.service >/dev/null 2>&1 || true ;;
        prometheus) $sudo systemctl disable prometheus.service prometheus-node-exporter.service >/dev/null 2>&1 || true ;;
      esac
    done
  fi
  return $status
}

[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# clang's runtime comes in a package named after its major version.
if command -v clang >/dev/null 2>&1; then
  major=$(clang -dumpversion | cut -d. -f1)
  rt="libclang-rt-${major}-dev"
  dpkg -s "$rt" >/dev/null 2>&1 || install "$rt"
fi
