#!/usr/bin/env python3
"""The checksummed variant and damaged logs against the plain, undamaged case.

    integrity_bench.py BUILD_DIR [--repetitions N]

Medians of interleaved Google Benchmark repetitions, all in one run: appends
with checksums against without, cursor reads of the checksummed variant
against the plain one, and cursor reads of logs with one zeroed line in a
thousand against the same logs undamaged (time per record handed out).
"""
import argparse
import os
import sys

from benchutil import run_google_benchmark


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--repetitions", type=int, default=7)
    ap.add_argument("--min-time", type=float, default=0.3)
    args = ap.parse_args()
    bdir = os.path.join(os.path.abspath(args.build), "bench")
    print("checksums and damage (Google Benchmark) ...", file=sys.stderr)
    gb, _ = run_google_benchmark(os.path.join(bdir, "trel_integrity_bench"), os.path.join(bdir, "data"),
                                 os.path.join(bdir, "results-integrity.json"), args.repetitions, args.min_time)
    rows = [
        ("append, checksums vs plain (ns/call)", gb["BM_AppendVariant/1"], gb["BM_AppendVariant/0"], 1.10),
        ("cursor read, checksums vs plain (ms/log)", gb["BM_CursorVariant/1/0"] / 1e6,
         gb["BM_CursorVariant/0/0"] / 1e6, 1.25),
        ("cursor read, plain: damaged vs undamaged (ms/log)", gb["BM_CursorVariant/0/1"] / 1e6,
         gb["BM_CursorVariant/0/0"] / 1e6, 1.5),
        ("cursor read, checksums: damaged vs undamaged (ms/log)", gb["BM_CursorVariant/1/1"] / 1e6,
         gb["BM_CursorVariant/1/0"] / 1e6, 1.5),
    ]
    print("| Figure | trel | Reference | Ratio | Goal |")
    print("|---|---|---|---|---|")
    for fig, a, b, goal in rows:
        ratio = a / b
        print(f"| {fig} | {a:.2f} | {b:.2f} | {ratio:.2f} | <= {goal:.2f} {'met' if ratio <= goal else 'NOT met'} |")


if __name__ == "__main__":
    main()
