#!/usr/bin/env python3
"""The figures docs/performance.md quotes, as one table, each against its
comparison, measured in pairs.

    quoted_bench.py BUILD_DIR [--pairs N] [--only GROUP,...]

GROUP is one of cat, sizes, long, formats, info, append, wait, contend; by
default every group runs. --sizes 40,101 runs only those of the record sizes
(each must be one the sweep makes).

A pair runs trel's side and the reference's side back to back, in an order
that alternates at random; its ratio is trel's time over the reference's.
The table gives the medians of both sides, the median of the pairs' ratios
and their range (lowest to highest), so a reader sees how far one run can
move. The load average is read before and after: on a machine shared with
other jobs it says how far to trust the run. Prints the table and writes
BUILD_DIR/bench/quoted-report.md.

The comparisons:
- treldump LOG and treltail -n 1000000 LOG > /dev/null against cat LOG >
  /dev/null (the 1,000,000-record log, full and wrapped); the same piped to
  wc -l against cat LOG | wc -l.
- treldump of logs of records of one size each (40 B to 65,519 B, about
  24 MB of text each, lines of 100 characters), time per byte of text
  against the same for records of 80 bytes, which take one line each; for
  40 B and 101 B records, whose lines stand partly empty, cat of the log
  per byte of text against cat of the 80 B log too.
- treldump and treltail -n 100000 of a log with ten 64,000-byte records
  among 90,000 records of 80 bytes, against the same log without them.
- treltail -o json / -o short against treltail (raw) of the same log of
  message records.
- trelinfo LOG as a process on the 4,000,000-line log against the same on
  the 1,000-line log.
- trel_write_rec of 1,000 records (81,000 bytes) a call against write(2) of
  the same bytes to a file opened with O_APPEND that grows as it is written
  (trelbench_batchpairs, K calls a side); once in a fresh process, whose map
  meets most pages for the first time, and once after it appended round the
  whole log, as a writer that has run a while; then in a fresh process on
  the stream back-end.
- The longest and the 99th percentile of 3,000 one-record appends while a
  shell loop runs treldump on the same log, against the median append with
  nothing else running (trelbench_appendwait).
- W writer processes appending one record at a time to the same log for
  0.3 s, against W processes appending to one plain file under
  flock(LOCK_EX) and write(2) with O_APPEND (trelbench_contend): the median
  and the 99th percentile of one append's wait, and the appends a second of
  all writers together (that ratio is the reference's rate over trel's).
"""
import argparse
import os
import random
import statistics
import subprocess
import sys
import time



MAIN = 1000000
# The record-size sweep: every size a line's bounds make different (one line
# full, one byte into a second) and powers of four up to the longest record.
ONE_LINE = 80
SIZES = [40, 100, 101, 200, 1024, 4096, 16384, 65519]
# Sizes whose lines stand partly empty, so that each byte of text carries
# more of the file than an 80 B record's does: cat of their logs is timed too.
PARTLY_EMPTY = {40, 101}


def load():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def run_once(cmd):
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=null, shell=isinstance(cmd, str))
        return time.perf_counter() - start


def command_pairs(a, b, pairs):
    """Wall times of command a and command b, run back to back `pairs` times."""
    ta, tb = [], []
    for _ in range(pairs):
        if random.random() < 0.5:
            ta.append(run_once(a))
            tb.append(run_once(b))
        else:
            tb.append(run_once(b))
            ta.append(run_once(a))
    return ta, tb


def tool(build, name):
    return os.path.join(build, "src", "toolkit", "treltools", name, name)


def fmt(v, unit):
    if unit == "s":
        return f"{v * 1e3:.1f} ms" if v < 1 else f"{v:.2f} s"
    if unit == "ns":
        return f"{v / 1e3:.1f} us" if v < 1e6 else f"{v / 1e6:.2f} ms"
    if unit == "rate":
        return f"{v / 1e3:.0f}k/s"
    if unit == "s/B":
        return f"{v * 1e9:.3f} ns/B"
    return f"{v:g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--pairs", type=int, default=15)
    ap.add_argument("--only", default="", help="comma-separated groups to run (all by default)")
    ap.add_argument("--sizes", default="", help="comma-separated record sizes of the sizes group (all by default)")
    args = ap.parse_args()
    groups = set(g for g in args.only.split(",") if g)
    known = {"cat", "sizes", "long", "formats", "info", "append", "wait", "contend"}
    if groups - known:
        ap.error(f"unknown group(s): {', '.join(sorted(groups - known))}")
    wanted = lambda g: not groups or g in groups
    build = os.path.abspath(args.build)
    bdir = os.path.join(build, "bench")
    data = os.path.join(bdir, "data")
    bench = lambda name: os.path.join(bdir, name)
    treldump, treltail, trelinfo = tool(build, "treldump"), tool(build, "treltail"), tool(build, "trelinfo")
    n = args.pairs

    print("making the logs (reused when present) ...", file=sys.stderr)
    subprocess.run([bench("trelbench_mklog"), data, "1000", str(MAIN), "4000000"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([bench("trelbench_mkmsglog"), data, str(MAIN)], check=True, stdout=subprocess.DEVNULL)
    log = os.path.join(data, f"log-{MAIN}.trel")
    msg = os.path.join(data, f"msg-{MAIN}.trel")
    os.sync()
    load_before = load()
    rows = []

    def row(fig, trel, ref, refs, goal=None, unit="s", lower_is_better=True):
        ratios = [a / b for a, b in zip(trel, refs)] if lower_is_better else [b / a for a, b in zip(trel, refs)]
        r = statistics.median(ratios)
        goal_txt = "" if goal is None else f"<= {goal:g} {'met' if r <= goal else 'MISSED'}"
        cell = lambda t: t.replace("|", "\\|")  # a pipe in a figure's name must not split the cell
        rows.append((cell(fig), fmt(statistics.median(trel), unit), cell(ref), fmt(statistics.median(refs), unit),
                     f"{r:.2f}", f"{min(ratios):.2f} to {max(ratios):.2f}", str(len(ratios)), goal_txt))

    q = lambda p: "'" + p.replace("'", "'\\''") + "'"
    if wanted("cat"):
        print("dumps and tails against cat ...", file=sys.stderr)
        a, b = command_pairs([treldump, log], ["cat", log], n)
        row("treldump LOG > /dev/null (1,000,000 records)", a, "cat LOG > /dev/null", b, 2.0)
        a, b = command_pairs([treltail, "-n", str(MAIN), log], ["cat", log], n)
        row("treltail -n 1000000 LOG > /dev/null", a, "cat LOG > /dev/null", b, 2.0)
        a, b = command_pairs(f"{q(treldump)} {q(log)} | wc -l", f"cat {q(log)} | wc -l", n)
        row("treldump LOG | wc -l", a, "cat LOG | wc -l", b)

    if wanted("sizes"):
        print("record sizes ...", file=sys.stderr)
        sizes = subprocess.run([bench("trelbench_mksizelog"), data, "size", str(ONE_LINE)] + [str(v) for v in SIZES],
                               check=True, capture_output=True, text=True).stdout.split()
        logs = dict(zip([ONE_LINE] + SIZES, sizes))
        os.sync()  # their writeback would otherwise run beside the timings

        def text_bytes(path):
            return len(subprocess.run([treldump, path], check=True, capture_output=True).stdout)

        one = text_bytes(logs[ONE_LINE])
        for size in [int(v) for v in args.sizes.split(",") if v] or SIZES:
            got = text_bytes(logs[size])
            a, b = command_pairs([treldump, logs[size]], [treldump, logs[ONE_LINE]], n)
            row(f"treldump, records of {size:,} B, per byte of text", [t / got for t in a],
                f"the same, records of {ONE_LINE} B (one line each)", [t / one for t in b], 1.5, unit="s/B")
            if size in PARTLY_EMPTY:
                # What reading the file alone costs per byte of text, whatever reads it.
                a, b = command_pairs(["cat", logs[size]], ["cat", logs[ONE_LINE]], n)
                row(f"cat of that log, records of {size:,} B, per byte of text", [t / got for t in a],
                    f"cat of the log of {ONE_LINE} B records", [t / one for t in b], unit="s/B")

    if wanted("long"):
        print("ten long records among short ones ...", file=sys.stderr)
        long10, long0 = subprocess.run([bench("trelbench_mksizelog"), data, "long10", "long0"], check=True,
                                       capture_output=True, text=True).stdout.split()
        os.sync()
        a, b = command_pairs([treldump, long10], [treldump, long0], n)
        row("treldump, ten 64,000 B records among 90,000 of 80 B", a, "the same log without them", b, 1.5)
        a, b = command_pairs([treltail, "-n", "100000", long10], [treltail, "-n", "100000", long0], n)
        row("treltail -n 100000, the same ten among 90,000", a, "the same log without them", b, 1.5)

    if wanted("formats"):
        print("treltail formats ...", file=sys.stderr)
        raw = [treltail, "-n", str(MAIN), msg]
        a, b = command_pairs([treltail, "-o", "json", "-n", str(MAIN), msg], raw, n)
        row("treltail -o json -n 1000000 (message records)", a, "treltail -n 1000000 (raw), same log", b, 2.0)
        a, b = command_pairs([treltail, "-o", "short", "-n", str(MAIN), msg], raw, n)
        row("treltail -o short -n 1000000 (message records)", a, "treltail -n 1000000 (raw), same log", b, 1.5)

    if wanted("info"):
        print("trelinfo ...", file=sys.stderr)
        a, b = command_pairs([trelinfo, os.path.join(data, "log-4000000.trel")],
                             [trelinfo, os.path.join(data, "log-1000.trel")], n)
        row("trelinfo LOG (process), 4,000,000 lines", a, "the same on 1,000 lines", b, 5.0)

    if wanted("append"):
        print("batched appends against write(2) with O_APPEND ...", file=sys.stderr)
        out = subprocess.run([bench("trelbench_batchpairs"), str(n), "50", log, os.path.join(data, "append.bin")],
                             check=True, capture_output=True, text=True).stdout.split()
        a, b = [float(v) for v in out[0::2]], [float(v) for v in out[1::2]]
        row("trel_write_rec, 1,000 records (81,000 bytes) a call", a,
            "write(2) of the same bytes, O_APPEND, growing file", b, 1.5, unit="ns")
        out = subprocess.run([bench("trelbench_batchpairs"), str(n), "50", log, os.path.join(data, "append.bin"), "lapped"],
                             check=True, capture_output=True, text=True).stdout.split()
        a, b = [float(v) for v in out[0::2]], [float(v) for v in out[1::2]]
        row("the same, after this process went once round the log", a,
            "write(2) of the same bytes, O_APPEND, growing file", b, 1.5, unit="ns")
        out = subprocess.run([bench("trelbench_batchpairs"), str(n), "50", log, os.path.join(data, "append.bin"), "stream"],
                             check=True, capture_output=True, text=True).stdout.split()
        a, b = [float(v) for v in out[0::2]], [float(v) for v in out[1::2]]
        row("the same on the stream back-end, fresh process", a,
            "write(2) of the same bytes, O_APPEND, growing file", b, 1.5, unit="ns")

    if wanted("wait"):
        print("appends beside a dump loop ...", file=sys.stderr)
        wait = bench("trelbench_appendwait")
        alone, longest, p99 = [], [], []
        for _ in range(max(3, n // 2)):
            m = subprocess.run([wait, "3000", log], check=True, capture_output=True, text=True).stdout.split()
            alone.append(float(m[0]))
            loop = subprocess.Popen(["sh", "-c", f"while :; do {q(treldump)} {q(log)} > /dev/null; done"],
                                    start_new_session=True, stdout=subprocess.DEVNULL)
            time.sleep(0.3)
            try:
                m = subprocess.run([wait, "3000", log], check=True, capture_output=True, text=True).stdout.split()
            finally:
                os.killpg(loop.pid, 15)
                loop.wait()
            longest.append(float(m[1]))
            p99.append(float(m[2]))
        row("longest of 3,000 appends while treldump loops", longest, "median append alone", alone, 20.0, unit="ns")
        row("99th percentile of the same appends", p99, "median append alone", alone, unit="ns")

    if wanted("contend"):
        print("many writers at once ...", file=sys.stderr)
        contend = bench("trelbench_contend")
        plain = os.path.join(data, "contend.bin")
        for w in (1, 2, 4, 9, 16):
            tm, fm, tp, fp, tr, fr = [], [], [], [], [], []
            for _ in range(3):
                order = [("trel", log), ("flock", plain)]
                random.shuffle(order)
                for mode, path in order:
                    med, p99, rate = (float(v) for v in subprocess.run(
                        [contend, mode, str(w), "300", path], check=True, capture_output=True, text=True).stdout.split())
                    (tm if mode == "trel" else fm).append(med)
                    (tp if mode == "trel" else fp).append(p99)
                    (tr if mode == "trel" else fr).append(rate)
            row(f"one append's median wait, {w} writer{'s' if w > 1 else ''}", tm,
                "flock(LOCK_EX) + write(2) O_APPEND, same writers", fm, unit="ns")
            row(f"99th percentile of one append's wait, {w} writer{'s' if w > 1 else ''}", tp,
                "the same with flock + write(2)", fp, unit="ns")
            row(f"appends a second, all {w} writer{'s' if w > 1 else ''}", tr,
                "the same with flock + write(2)", fr, unit="rate", lower_is_better=False)

    head = ("Figure", "trel", "Reference", "Reference's", "Ratio", "Range of the pairs", "Pairs", "Goal")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(c.ljust(wd) for c, wd in zip(head, widths)) + " |",
             "|" + "|".join("-" * (wd + 2) for wd in widths) + "|"]
    lines += ["| " + " | ".join(c.ljust(wd) for c, wd in zip(r, widths)) + " |" for r in rows]
    text = "\n".join(lines)
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                            cwd=os.path.dirname(os.path.abspath(__file__))).stdout.strip() or "unknown"
    note = (f"commit {commit}; {os.cpu_count()} CPUs; load average (1, 5, 15 min) {load_before} before, "
            f"{load()} after; medians, ratios trel over reference per pair")
    print(text)
    print(note)
    with open(os.path.join(bdir, "quoted-report.md"), "w") as f:
        f.write(note + "\n\n" + text + "\n")


if __name__ == "__main__":
    main()
