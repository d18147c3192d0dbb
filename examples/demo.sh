#!/usr/bin/env bash
# The life of a log, a follower that is lapped, then the example logs: `make demo`.
set -euo pipefail
build=${1:-build/default}
here=$(cd "$(dirname "$0")" && pwd)
tools="$build/src/toolkit/treltools"
work=$(mktemp -d)
follower=""
trap '[ -z "$follower" ] || kill "$follower" 2>/dev/null; rm -rf "$work"' EXIT

say() { printf '\n== %s ==\n' "$*"; }

say "trelcreate: a text log of 6 lines x 40 characters"
"$tools/trelcreate/trelcreate" --lines 6 --width 40 "$work/demo.log"

say "trelwrite: 9 records, more than the log holds, one longer than a line"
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

say "the file itself: still 6 lines, the oldest overwritten"
cat <<'NOTE'
Each line starts [RRRRRRRR LLLL ]: the record's number and the bytes still to
come plus one, in hex. A line ending in " \" continues on the next line; '.'
fills the rest of a record's last line. Writing wrapped after line 5 to line 0.
NOTE
cat "$work/demo.log"

say "treldump: the surviving records, oldest first"
cat <<'NOTE'
Record 4 began on a line that records 5 to 8 have since overwritten, so only
its tail is left: a dump of a wrapped log may start with such a fragment.
NOTE
"$tools/treldump/treldump" "$work/demo.log"

say "trelinfo: what the log holds"
"$tools/trelinfo/trelinfo" "$work/demo.log"

say "treltail -f: a follower, and a writer that laps it"
echo "(12 records in one append to a log of 6 lines: the follower cannot keep them all)"
"$tools/treltail/treltail" -f -n 2 "$work/demo.log" > "$work/follow.out" 2>&1 &
follower=$!
sleep 0.5
for i in $(seq 1 12); do echo "burst record $i"; done | "$tools/trelwrite/trelwrite" "$work/demo.log"
sleep 0.5
kill "$follower" 2>/dev/null || true
wait "$follower" 2>/dev/null || true
follower=""
cat "$work/follow.out"

say "treldump examples/wrapped.log: a text log that has wrapped (it starts with a fragment)"
"$tools/treldump/treldump" "$here/wrapped.log"

say "treldump examples/binary.log: a binary log; its oldest record survives only in part"
"$tools/treldump/treldump" "$here/binary.log"

say "after a fault: a checksummed log with a byte changed on disk"
"$tools/trelcreate/trelcreate" --checksums --lines 8 --width 40 "$work/crc.log" > /dev/null
for i in 1 2 3 4 5; do echo "reading $i: all well"; done | "$tools/trelwrite/trelwrite" "$work/crc.log"
# One byte of record 2's text, as a failing disk or a stray write leaves it.
offset=$(grep -b -o 'reading 3' "$work/crc.log" | head -1 | cut -d: -f1)
printf 'X' | dd of="$work/crc.log" bs=1 seek="$offset" conv=notrunc status=none
echo "(the dump goes past the damaged line, names what it could not read, and exits 1)"
status=0
"$tools/treldump/treldump" "$work/crc.log" || status=$?
echo "treldump exit status: $status"
"$tools/trelinfo/trelinfo" --verify "$work/crc.log" || true
