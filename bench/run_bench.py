#!/usr/bin/env python3
"""Runs every benchmark of a bench build and prints one table of ratios.

    run_bench.py BUILD_DIR [--docs DIR] [--rounds N]

Each ratio is trel's time over the reference's time, both measured in this
run (the machines are shared and noisy, so absolute figures mean little):
in-process figures come from Google Benchmark with the repetitions of all
benchmarks interleaved, whole-process figures from alternating runs of the
commands; both take the median. Host calls per operation are counted with
strace over 1,000 operations (on the 10,000-line log: a call's host calls
do not depend on N, and opening through the stream under strace is slow).

Writes BUILD_DIR/bench/report.md (the table and the machine), scaling.dat,
dump-scaling.dat and, with gnuplot, scaling.png and dump-scaling.png; with
--docs the plots are also copied to DIR/perf-scaling.png and
DIR/perf-dump-scaling.png. --readers-only runs only the readers' rows (dumps
and tails against cat, opens, one append as a process, appends beside dumps)
and the dump plot.
"""
import argparse
import math
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchutil import plot, run_google_benchmark, time_commands

SCALE = [1000, 10000, 100000, 1000000, 4000000]
MAIN = 1000000
MMAP, STREAM = 2, 1
BACKENDS = [(MMAP, "mmap"), (STREAM, "stream")]


def calls_per_op(tool, backend, op, log, count=1000):
    """Host calls per operation: those strace sees between the tool's two
    getppid() markers, over `count` operations."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-f", "-qq", "-o", out.name, tool, backend, op, str(count), log],
                       check=True, stdout=subprocess.DEVNULL)
        counts, inside = {}, False
        for line in out.read().splitlines():
            m = re.match(r"^(?:\d+\s+)?(\w+)\(", line)
            if not m:
                continue
            if m.group(1) == "getppid":
                if inside:
                    break
                inside = True
            elif inside:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    return {name: n / count for name, n in counts.items()}


def fmt_calls(per):
    if not per:
        return "none"
    return ", ".join(f"{name} {n:g}" if abs(n - round(n)) < 0.005 else f"{name} {n:.2f}"
                     for name, n in sorted(per.items(), key=lambda kv: -kv[1]))


def fmt_time(ns):
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.0f} ns"


def fmt_rate(ns_per_record):
    return f"{1e9 / ns_per_record / 1e6:.2f} M rec/s"


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{os.cpu_count()} CPUs, {model}, {platform.system()} {platform.release()}"


def verdict(ratio, goal):
    if goal is None:
        return ""
    return "met" if ratio <= goal else "MISSED"


def tool_path(build, name):
    return os.path.join(build, "src", "toolkit", "treltools", name, name)


def append_waits(tool, log, count, background=None):
    """Median and longest wait (ns) of `count` one-record appends, optionally
    while `background` (a shell command) runs in a loop."""
    loop = None
    if background:
        loop = subprocess.Popen(["sh", "-c", f"while :; do {background}; done"], start_new_session=True,
                                stdout=subprocess.DEVNULL)
        time.sleep(0.3)  # the loop is dumping when the appends begin
    try:
        out = subprocess.run([tool, str(count), log], check=True, capture_output=True, text=True).stdout
    finally:
        if loop:
            os.killpg(loop.pid, 15)
            loop.wait()
    median, longest = (int(v) for v in out.split()[:2])
    return median, longest


def reader_rows(build, bdir, data, gb, rounds, row):
    """The readers' figures: dumps against cat, opens, one append as a process,
    appends while dumps run; and the dump-time scaling data."""
    treldump, treltail = tool_path(build, "treldump"), tool_path(build, "treltail")
    trelinfo, trelwrite = tool_path(build, "trelinfo"), tool_path(build, "trelwrite")
    log = os.path.join(data, f"log-{MAIN}.trel")
    small = os.path.join(data, f"log-{SCALE[0]}.trel")
    q = lambda p: "'" + p.replace("'", "'\\''") + "'"
    d = time_commands({
        "treldump": [treldump, log],
        "cat": ["cat", log],
        "treltail": [treltail, "-n", str(MAIN), log],
        "treldump | wc -l": ["sh", "-c", f"{q(treldump)} {q(log)} | wc -l"],
        "cat | wc -l": ["sh", "-c", f"cat {q(log)} | wc -l"],
    }, rounds)
    row("treldump 1,000,000-record log > /dev/null", "mmap", d["treldump"] * 1e9, "cat of the log",
        d["cat"] * 1e9, 3.0)
    row("treldump 1,000,000-record log piped to wc -l", "mmap", d["treldump | wc -l"] * 1e9,
        "cat of the log piped to wc -l", d["cat | wc -l"] * 1e9, 3.0)
    row("treltail -n 1000000 > /dev/null", "mmap", d["treltail"] * 1e9, "cat of the log", d["cat"] * 1e9, 3.0)
    lo, hi = gb[f"BM_Open/{MMAP}/{SCALE[0]}"], gb[f"BM_Open/{MMAP}/{SCALE[-1]}"]
    row("open + both end searches, 4,000,000 vs 1,000 lines", "mmap", hi, "same at N = 1,000", lo, 5.0)
    w = time_commands({"big": [trelwrite, log, "msg"], "small": [trelwrite, small, "msg"]}, rounds * 4)
    row("trelwrite LOG msg (process), 1,000,000 vs 1,000 lines", "mmap", w["big"] * 1e9,
        "same on the 1,000-line log", w["small"] * 1e9, 1.5)
    appendwait = os.path.join(bdir, "trelbench_appendwait")
    alone, _ = append_waits(appendwait, log, 3000)
    _, longest = append_waits(appendwait, log, 3000, f"{q(treldump)} {q(log)} > /dev/null")
    row("longest one-record append while treldump loops", "mmap", longest,
        "median append alone", alone, 20.0)
    row("longest one-record append while treldump loops", "mmap", longest,
        "one whole treldump of the log", d["treldump"] * 1e9)

    # Dump time against log size.
    scaling = {}
    for n in SCALE:
        path = os.path.join(data, f"log-{n}.trel")
        scaling[n] = time_commands({"treldump": [treldump, path], "cat": ["cat", path],
                                    "trelinfo --verify": [trelinfo, "--verify", path]}, max(3, rounds // 2))
    dat = os.path.join(bdir, "dump-scaling.dat")
    with open(dat, "w") as f:
        f.write("# N treldump_ms cat_ms trelinfo_verify_ms\n")
        for n in SCALE:
            t = scaling[n]
            f.write(f"{n} {t['treldump'] * 1e3:.3f} {t['cat'] * 1e3:.3f} {t['trelinfo --verify'] * 1e3:.3f}\n")
    return dat


def plot_dump_scaling(dat, png):
    return plot(png, dat, "Dump time against log size (text logs, 117-byte lines; median of this run)",
                "milliseconds, stdout to /dev/null", "left top",
                ["treldump LOG", "cat LOG", "trelinfo --verify LOG"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--docs", help="also copy the plot here")
    ap.add_argument("--rounds", type=int, default=5, help="runs of each whole-process command (mmap)")
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--min-time", type=float, default=0.3)
    ap.add_argument("--readers-only", action="store_true",
                    help="only the readers' rows (dumps, opens, appends beside dumps) and the dump plot")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    bdir = os.path.join(build, "bench")
    data = os.path.join(bdir, "data")
    tool = lambda name: os.path.join(bdir, name)
    treldump = os.path.join(build, "src", "toolkit", "treltools", "treldump", "treldump")
    log = os.path.join(data, f"log-{MAIN}.trel")
    started = time.time()

    print("making the logs (reused when present) ...", file=sys.stderr)
    subprocess.run([tool("trelbench_mklog"), data] + [str(n) for n in SCALE], check=True,
                   stdout=subprocess.DEVNULL)

    if args.readers_only:
        rows = []

        def row(fig, be, trel_ns, ref, ref_ns, goal=None, hc="", show=fmt_time):
            ratio = trel_ns / ref_ns
            goal_txt = f"<= {goal:.2f} {verdict(ratio, goal)}" if goal else ""
            rows.append((fig, be, show(trel_ns), ref, show(ref_ns), f"{ratio:.2f}", goal_txt, hc))

        print("in-process benchmarks (Google Benchmark: opens, appends, reads) ...", file=sys.stderr)
        gb, _ = run_google_benchmark(
            tool("trel_bench"), data, os.path.join(bdir, "results-readers.json"), args.repetitions,
            args.min_time, f"BM_Open/{MMAP}/({SCALE[0]}|{SCALE[-1]})$|BM_Append/{MMAP}/{MAIN}$|"
                           f"BM_AppendFloor/{MMAP}$|BM_ReadRandom/{MMAP}/({SCALE[0]}|{SCALE[-1]})$")
        row("append 1 record/call", "mmap", gb[f"BM_Append/{MMAP}/{MAIN}"], "floor (as in the full table)",
            gb[f"BM_AppendFloor/{MMAP}"], 1.10)
        row("random read, N = 4,000,000 vs 1,000 lines", "mmap", gb[f"BM_ReadRandom/{MMAP}/{SCALE[-1]}"],
            "same at N = 1,000", gb[f"BM_ReadRandom/{MMAP}/{SCALE[0]}"])
        print("readers: dumps, tails, opens, appends beside dumps ...", file=sys.stderr)
        dat = reader_rows(build, bdir, data, gb, args.rounds, row)
        head = ("Figure", "Back-end", "trel", "Reference", "Reference's", "Ratio", "Goal")
        rows = [r[:7] for r in rows]
        widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
        lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(head, widths)) + " |",
                 "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
        lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
        print("\n".join(lines))
        with open(dat) as f:
            print("\nDump time against log size (ms):\n" + f.read())
        png = os.path.join(bdir, "dump-scaling.png")
        if plot_dump_scaling(dat, png) and args.docs:
            shutil.copyfile(png, os.path.join(args.docs, "perf-dump-scaling.png"))
        print(f"\n{machine()}; {time.time() - started:.0f} s", file=sys.stderr)
        return

    print("counting host calls with strace ...", file=sys.stderr)
    calls = {}
    for _, name in BACKENDS:
        for op in ("append", "read"):
            calls[(name, op)] = calls_per_op(tool("trelbench_calls"), name, op,
                                             os.path.join(data, "log-10000.trel"))

    print("in-process benchmarks (Google Benchmark) ...", file=sys.stderr)
    gb, context = run_google_benchmark(tool("trel_bench"), data, os.path.join(bdir, "results.json"),
                                       args.repetitions, args.min_time)
    have_spdlog = "BM_Spdlog/1" in gb

    print("whole-process dumps ...", file=sys.stderr)
    dumps = {}
    dumps["mmap"] = time_commands({
        "trel": [treldump, log],
        "floor": [tool("trelbench_dumpfloor"), "map", log],
        "cat": ["cat", log]}, args.rounds)
    dumps["stream"] = time_commands({
        "trel": [tool("trelbench_dump"), "stream", log],
        "floor": [tool("trelbench_dumpfloor"), "pread", log],
        "cat": ["cat", log]}, max(1, args.rounds // 2))

    # rows: figure, back-end, trel, reference, its value, ratio, goal, host calls
    rows = []

    def row(fig, be, trel_ns, ref, ref_ns, goal=None, hc="", show=fmt_time):
        ratio = trel_ns / ref_ns
        goal_txt = f"<= {goal:.2f} {verdict(ratio, goal)}" if goal else ""
        rows.append((fig, be, show(trel_ns), ref, show(ref_ns), f"{ratio:.2f}", goal_txt, hc))

    for code, be in BACKENDS:
        append = gb[f"BM_Append/{code}/{MAIN}"]
        floor_desc = ("fcntl lock, memcpy of the line, msync(MS_ASYNC), futimens, unlock" if code == MMAP
                      else "fcntl lock, pwrite of the line, futimens, unlock")
        row("append 1 record/call", be, append, "floor: " + floor_desc, gb[f"BM_AppendFloor/{code}"],
            1.10 if code == MMAP else None, fmt_calls(calls[(be, "append")]))
        if have_spdlog:
            row("append 1 record/call", be, append, "spdlog rotating_file_sink, flush each record",
                gb["BM_Spdlog/1"])
            row("append 1 record/call", be, append, "spdlog rotating_file_sink, default buffering",
                gb["BM_Spdlog/0"])
        row("append 1,000 records/call", be, gb[f"BM_AppendBatch/{code}"] / 1000,
            "one write(2) of the same bytes per call", gb["BM_AppendBatchWrite"] / 1000, show=fmt_rate)
        rows[-1] = rows[-1][:5] + (rows[-1][5] + " (time)",) + rows[-1][6:]
        row("random read by number", be, gb[f"BM_ReadRandom/{code}/{MAIN}"], "-",
            gb[f"BM_ReadRandom/{code}/{MAIN}"], hc=fmt_calls(calls[(be, "read")]))
        rows[-1] = rows[-1][:3] + ("-", "-", "-") + rows[-1][6:]
        d = dumps[be]
        dump_floor = ("floor: read lock, copy from the map, unlock, stdout" if code == MMAP
                      else "floor: read lock, pread of the line, unlock, stdout")
        name = "treldump" if code == MMAP else "treldump loop"
        row(f"{name} 1,000,000 records > /dev/null", be, d["trel"] * 1e9, dump_floor, d["floor"] * 1e9,
            1.25 if code == MMAP else None)
        row(f"{name} 1,000,000 records > /dev/null", be, d["trel"] * 1e9, "cat of the log", d["cat"] * 1e9)
        for what, bm in (("random read", "BM_ReadRandom"), ("append 1 record", "BM_Append")):
            lo, hi = gb[f"{bm}/{code}/{SCALE[0]}"], gb[f"{bm}/{code}/{SCALE[-1]}"]
            row(f"{what}, N = 4,000,000 vs 1,000 lines", be, hi, "same at N = 1,000", lo)
        lo, hi = gb[f"BM_Open/{code}/{SCALE[0]}"], gb[f"BM_Open/{code}/{SCALE[-1]}"]
        slope = math.log(hi / lo) / math.log(SCALE[-1] / SCALE[0])
        row("open, N = 4,000,000 vs 1,000 lines", be, hi, f"same at N = 1,000 (grows as N^{slope:.2f})", lo)

    print("readers: dumps, tails, opens, appends beside dumps ...", file=sys.stderr)
    dump_dat = reader_rows(build, bdir, data, gb, args.rounds, row)
    dump_png = os.path.join(bdir, "dump-scaling.png")
    if plot_dump_scaling(dump_dat, dump_png) and args.docs:
        shutil.copyfile(dump_png, os.path.join(args.docs, "perf-dump-scaling.png"))

    # trelship against plain senders on local servers (bench/ship_bench.py).
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import ship_bench
    rows += ship_bench.rows(build, max(3, args.rounds // 2))

    head = ("Figure", "Back-end", "trel", "Reference", "Reference's", "Ratio", "Goal", "Host calls per op")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(head, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    table = "\n".join(lines)
    print(table)

    # Scaling data and plot.
    dat = os.path.join(bdir, "scaling.dat")
    with open(dat, "w") as f:
        f.write("# N open_mmap_us open_stream_us read_mmap_us read_stream_us append_mmap_us append_stream_us\n")
        for n in SCALE:
            vals = [gb[f"{bm}/{c}/{n}"] / 1e3 for bm in ("BM_Open", "BM_ReadRandom", "BM_Append")
                    for c in (MMAP, STREAM)]
            f.write(f"{n} " + " ".join(f"{v:.4f}" for v in vals) + "\n")
    png = os.path.join(bdir, "scaling.png")
    if plot(png, dat, "trel: cost per call against the number of lines N (median of this run)",
            "microseconds per call", "outside right",
            ["open (mmap)", "open (stream)", "random read (mmap)", "random read (stream)", "append (mmap)",
             "append (stream)"]) and args.docs:
        shutil.copyfile(png, os.path.join(args.docs, "perf-scaling.png"))

    with open(os.path.join(bdir, "report.md"), "w") as f:
        f.write(f"Machine: {machine()}\n\n")
        f.write(f"Google Benchmark: {args.repetitions} interleaved repetitions, min time "
                f"{args.min_time} s, medians; dumps: medians of {args.rounds} (mmap) and "
                f"{max(1, args.rounds // 2)} (stream) alternating runs.\n")
        if not have_spdlog:
            f.write("spdlog was not found at configure time: its rows are missing.\n")
        f.write("\n" + table + "\n\nScaling (microseconds per call):\n\n")
        with open(dat) as d:
            f.write("```\n" + d.read() + "```\n")
    print(f"\n{machine()}; {time.time() - started:.0f} s; report in {os.path.join(bdir, 'report.md')}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
