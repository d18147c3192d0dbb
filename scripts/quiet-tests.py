#!/usr/bin/env python3
"""Runs a build-and-test command and keeps its output to what a person reads:
the steps, compiler messages, a progress line now and then, every test that
did not pass, and ctest's summary. Exits with the command's status.

    scripts/quiet-tests.py cmake --workflow --preset default
"""
import re
import subprocess
import sys

RESULT = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (.*?) \.{3,}\s*(\S.*)$")
DROPPED = re.compile(r"^\s*(Start\s+\d+: |\[\s*\d+%\] (Built target|Building|Linking|Generating))")


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            errors="replace", bufsize=1)
    done = failed = 0
    step = 0
    for line in proc.stdout:
        line = line.rstrip("\n")
        m = RESULT.match(line)
        if m:
            done, total = int(m.group(1)), int(m.group(2))
            status = m.group(4)
            if not status.startswith("Passed"):
                failed += 1
                print(f"  {m.group(3)}: {' '.join(status.split())}", flush=True)
            step = step or max(1, total // 10)
            if done % step == 0 or done == total:
                print(f"  {done}/{total} tests run, {failed} not passed", flush=True)
            continue
        if DROPPED.match(line):
            continue
        print(re.sub(r" \.{4,} ", " ... ", line), flush=True)
    return proc.wait()


if __name__ == "__main__":
    sys.exit(main())
