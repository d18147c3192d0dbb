#!/usr/bin/env bash
# What make bench needs beyond scripts/setup.sh: rsyslog, the daemon that
# trelsyslogd is measured against (not needed by the tests or CI). Installing
# the package also enables its own service on the host; the bench runs a
# private instance of its own beside it.
set -euo pipefail
if command -v rsyslogd >/dev/null 2>&1 || [ -x /usr/sbin/rsyslogd ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "bench setup: not root; rsyslog is missing: the syslog figures will be left out" >&2
  exit 0
fi
apt-get update -q >/dev/null
DEBIAN_FRONTEND=noninteractive apt-get install -y -q rsyslog >/dev/null
