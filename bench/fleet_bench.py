#!/usr/bin/env python3
"""Shipping under a fleet's faults: one run of each eight-host fleet test
(trelbench_fleet, the tests' own program), reporting what they print.

    fleet_bench.py BUILD_DIR

JetStream: a three-node cluster through a leader kill, a server cut off, two
hosts cut off past their rings, killed shippers and a short cut. RELP: the
same hosts to rsyslogd, killed twice. For each, the time from a heal to the
healed hosts' next stored record, and, over JetStream, the time from append
to the stream's storing of every record that was stored (the stream's own
timestamps; its acknowledgement follows at once). Needs root, nats-server,
rsyslogd and nftables; without them it prints why and no rows.
"""
import os
import re
import shutil
import subprocess
import sys


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    fleet = os.path.join(build, "bench", "trelbench_fleet")
    missing = [what for what, ok in (("trelbench_fleet", os.path.exists(fleet)), ("root", os.geteuid() == 0),
                                     ("nats-server", shutil.which("nats-server")), ("nft", shutil.which("nft")),
                                     ("rsyslogd", shutil.which("rsyslogd") or os.path.exists("/usr/sbin/rsyslogd")))
               if not ok]
    if missing:
        print(f"fleet_bench: no fleet rows ({', '.join(missing)} missing)")
        return 0
    print("fleet runs (about two minutes) ...", file=sys.stderr)
    out = subprocess.run([fleet], capture_output=True, text=True, timeout=900)
    if out.returncode != 0:
        sys.stderr.write(out.stdout[-4000:] + out.stderr[-4000:])
        print("fleet_bench: a fleet run failed; no rows")
        return 1
    text = out.stdout
    rows = []
    for label, pattern in (("JetStream", r"\[ fleet \] \d+ messages.*?recovery after heals:(.*)"),
                           ("RELP", r"\[ fleet \] RELP:.*?recovery after heals:(.*)")):
        m = re.search(pattern, text)
        if m:
            heals = [int(ms) for ms in re.findall(r":(\d+)ms", m.group(1))]
            rows.append((f"{label}: heal to the healed hosts' next stored record", f"{len(heals)} heals",
                         f"longest {max(heals) / 1000:.2f} s ({', '.join(f'{h / 1000:.2f}' for h in heals)})",
                         "<= 2 s " + ("met" if max(heals) <= 2000 else "MISSED")))
    for who in ["fleet"] + [f"h{i}" for i in range(8)]:
        m = re.search(r"\[ %s \] append to stored, ms, over (\d+) records: median ([\d.]+), p99 ([\d.]+), "
                      r"p99\.9 ([\d.]+), max ([\d.]+)" % who, text)
        if m:
            n, med, p99, p999, mx = m.groups()
            rows.append((f"JetStream: append to stored, {'all hosts' if who == 'fleet' else who}", f"{n} records",
                         f"median {float(med):.1f} ms, p99 {float(p99):.0f} ms, p99.9 {float(p999):.0f} ms, "
                         f"max {float(mx):.0f} ms", "report"))
    # The JetStream run's faults as they happened, then what it counted.
    for line in out.stderr.splitlines():
        if re.match(r"\[ +[\d.]+ s \]", line):
            print(line)
            if "reading the stream back" in line:
                break
    for line in text.splitlines():
        if (line.startswith("[ fleet ]") and "append to stored" not in line) or "its slowest record" in line:
            print(line)
    head = ("Figure", "Over", "Measured", "Goal")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
