#!/usr/bin/env python3
"""Message-record figures, as ratios measured side by side in one run.

    msg_bench.py BUILD_DIR [--rounds N]

Rows: trel_write_msg against trel_write_rec of the same stored bytes (Google
Benchmark, interleaved repetitions, medians); treltail -o json and -g against
plain treltail and treltail | grep -iE (-g with no capitals ignores case); treltail --since T on the
4,000,000-line log until its first record against treltail -n 1 (whole
processes, alternating, medians). The logs of message records are made by
trelbench_mkmsglog (reused when present). Prints a table and writes
BUILD_DIR/bench/msg-report.md.
"""
import argparse
import datetime
import os
import subprocess
import sys

from benchutil import run_google_benchmark, time_commands

START = datetime.datetime(2026, 12, 23, 17, 0, 0, tzinfo=datetime.timezone.utc)  # as mkMsgLog.cpp


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    bdir = os.path.join(build, "bench")
    data = os.path.join(bdir, "data")
    tail = os.path.join(build, "src", "toolkit", "treltools", "treltail", "treltail")

    print("making the logs of message records (reused when present) ...", file=sys.stderr)
    subprocess.run([os.path.join(bdir, "trelbench_mkmsglog"), data, "1000000", "4000000"], check=True,
                   stdout=subprocess.DEVNULL)
    main_log = os.path.join(data, "msg-1000000.trel")
    big_log = os.path.join(data, "msg-4000000.trel")

    print("trel_write_msg against trel_write_rec ...", file=sys.stderr)
    gb, _ = run_google_benchmark(os.path.join(bdir, "trel_msg_bench"), data, os.path.join(bdir, "msg-results.json"),
                                 5, 0.3)

    print("whole-process readers ...", file=sys.stderr)
    # The 4,000,000-line log holds records 1,333,333 to 5,333,332; one a
    # millisecond apart, so the middle one is 3,333,334 ms after the start.
    mid = (START + datetime.timedelta(milliseconds=3333334)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    t = time_commands({
        "json": [tail, "-o", "json", "-n", "1000000", main_log],
        "raw": [tail, "-n", "1000000", main_log],
        "grep": [tail, "-g", "timeout", "-n", "1000000", main_log],  # smart case: no capitals, any case
        "pipe": f"{tail} -n 1000000 {main_log} | grep -iE timeout",
        "since": [tail, "-S", mid, "-U", mid, big_log],
        "last1": [tail, "-n", "1", big_log],
    }, args.rounds)

    rows = [
        ("trel_write_msg, 1 record/call", gb["BM_WriteMsg"], "trel_write_rec of the same bytes",
         gb["BM_WriteRecSameBytes"], 1.15, "ns"),
        ("treltail -o json -n 1000000", t["json"], "treltail -n 1000000", t["raw"], 2.0, "s"),
        ("treltail --since T (middle of 4,000,000 lines) to its first record", t["since"],
         "treltail -n 1 (same log)", t["last1"], 3.0, "s"),
        ("treltail -g timeout -n 1000000", t["grep"], "treltail -n 1000000 | grep -iE timeout", t["pipe"], 1.2, "s"),
    ]
    head = ("Figure", "trel", "Reference", "Reference's", "Ratio", "Goal")
    table = [head]
    for fig, a, ref, b, goal, unit in rows:
        show = (lambda v: f"{v:.0f} ns") if unit == "ns" else (lambda v: f"{v * 1000:.1f} ms")
        ratio = a / b
        table.append((fig, show(a), ref, show(b), f"{ratio:.2f}", f"<= {goal:.2f} {'met' if ratio <= goal else 'MISSED'}"))
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |" for r in table]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(bdir, "msg-report.md"), "w") as f:
        f.write(f"medians of {args.rounds} alternating runs; Google Benchmark 5 interleaved repetitions\n\n")
        f.write(text + "\n")


if __name__ == "__main__":
    main()
