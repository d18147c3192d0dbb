#!/usr/bin/env bash
# The life of a log, then the example logs: `make demo`.
set -euo pipefail
build=${1:-build/default}
here=$(cd "$(dirname "$0")" && pwd)
dump="$build/src/toolkit/treltools/treldump/treldump"
writer="$build/examples/trel_demo_writer"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== creating a text log of 6 lines x 40 characters and appending 9 records (one longer than a line) ==" >&2
"$writer" "$work/demo.log" 6 40 <<'RECORDS'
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
echo "== the file itself: fixed size, the oldest lines overwritten ==" >&2
cat "$work/demo.log"
echo "== treldump of it: the surviving records, oldest first ==" >&2
"$dump" "$work/demo.log"
echo "== treldump examples/wrapped.log: a text log that has wrapped ==" >&2
"$dump" "$here/wrapped.log"
echo "== treldump examples/binary.log: a binary log; its oldest record survives only in part ==" >&2
"$dump" "$here/binary.log"
