#!/usr/bin/env bash
# The life of a log, then the example logs: `make demo`.
set -euo pipefail
build=${1:-build/default}
here=$(cd "$(dirname "$0")" && pwd)
tools="$build/src/toolkit/treltools"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== trelcreate: a text log of 6 lines x 40 characters ==" >&2
"$tools/trelcreate/trelcreate" --lines 6 --width 40 "$work/demo.log"
echo "== trelwrite: 9 records, more than the log holds, one longer than a line ==" >&2
"$tools/trelwrite/trelwrite" "$work/demo.log" <<'RECORDS'
service started
config loaded from /etc/demo.conf
worker 1 ready
worker 2 ready
a long record that does not fit on one line of forty characters, so it goes on over the next ones
worker 2 idle
worker 1 idle
shutdown requested
service stopped
RECORDS
echo "== the file itself: still 6 lines, the oldest overwritten ==" >&2
cat "$work/demo.log"
echo "== treldump: the surviving records, oldest first (the oldest survives only in part) ==" >&2
"$tools/treldump/treldump" "$work/demo.log"
echo "== trelinfo: what the log holds ==" >&2
"$tools/trelinfo/trelinfo" "$work/demo.log"
echo "== treldump examples/wrapped.log: a text log that has wrapped ==" >&2
"$tools/treldump/treldump" "$here/wrapped.log"
echo "== treldump examples/binary.log: a binary log; its oldest record survives only in part ==" >&2
"$tools/treldump/treldump" "$here/binary.log"
