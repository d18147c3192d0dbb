#!/usr/bin/env bash
# Runs treldump under valgrind memcheck on the example logs and on logs made
# here (wrapped with long records, and empty): every run must exit 0, print
# what it prints without valgrind, and show no memory error and no leak.
# Usage: tests/stress/valgrind_treldump.sh [BUILD_DIR]   (default build/default)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/default}
dump="$build/src/toolkit/treltools/treldump/treldump"
tools="$build/src/toolkit/treltools"
create="$tools/trelcreate/trelcreate"
writer="$tools/trelwrite/trelwrite"
for tool in "$dump" "$create" "$writer"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (make build)" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A log that has gone round many times, with records of one to five lines.
for i in $(seq 1 400); do
  printf 'record %04d %s\n' "$i" "$(head -c $((i % 7 * 23)) /dev/zero | tr '\0' 'x')"
done >"$work/records.txt"
"$create" --lines 64 --width 40 "$work/wrapped-long.log" >/dev/null
"$writer" "$work/wrapped-long.log" <"$work/records.txt"
"$create" --lines 8 --width 40 "$work/empty.log" >/dev/null

logs=("$root/examples/wrapped.log" "$root/examples/binary.log" "$work/wrapped-long.log" "$work/empty.log")
failed=0
for log in "${logs[@]}"; do
  expected=$("$dump" "$log" | md5sum)
  if ! valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all \
      --log-file="$work/valgrind.txt" "$dump" "$log" >"$work/out.txt"; then
    echo "FAIL $log: treldump under valgrind exited non-zero" >&2
    cat "$work/valgrind.txt" >&2
    failed=1
  elif [ "$(md5sum <"$work/out.txt")" != "$expected" ]; then
    echo "FAIL $log: output differs under valgrind" >&2
    failed=1
  else
    echo "ok   $log: $(wc -l <"$work/out.txt") records, no valgrind errors"
  fi
done
exit $failed
