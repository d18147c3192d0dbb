#!/bin/sh
# Runs tests that wait, race or time out 50 times in a row with every CPU
# busy: one busy loop at nice 19 per CPU, stopped (by their pids) when the
# run ends however it ends.
#
#   scripts/repeat-under-load.sh [BUILD_DIR] [REGEX] [REPEATS]
#
# BUILD_DIR defaults to build/default (make test builds it), REGEX to the
# tests that wait for a lock, a follower, a daemon or a server, REPEATS to 50.
# ctest stops at the first failure and says which test failed.
set -u
build=${1:-build/default}
regex=${2:-'Wait|Lock|Follow|Race|Stress|Syslogd|Kmsg|Ship|Treldump|TrelTail|TrelWrite|TrelInfo|Cursor|Mutex'}
repeats=${3:-50}
[ -d "$build" ] || { echo "$0: $build: no build here (run make test first)" >&2; exit 2; }

pids=
stop_load() {
    for p in $pids; do kill "$p" 2>/dev/null; done
    pids=
}
trap 'stop_load' EXIT
trap 'stop_load; exit 130' INT TERM

cpus=$(nproc 2>/dev/null || echo 2)
i=0
while [ "$i" -lt "$cpus" ]; do
    nice -n 19 sh -c 'while :; do :; done' &
    pids="$pids $!"
    i=$((i + 1))
done
echo "$0: $cpus busy loops at nice 19; each test of /$regex/ up to $repeats times" >&2
ctest --test-dir "$build" -R "$regex" --repeat until-fail:"$repeats" -j "${JOBS:-4}" --output-on-failure
