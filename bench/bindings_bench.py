#!/usr/bin/env python3
"""The figures of the Python module and the spdlog sink, side by side in one run.

    bindings_bench.py BUILD_DIR [--rounds N]

- Python: iterating the records of a log of 1,000,000 records (80 bytes
  each) through trel.Log, against `for line in f` over the same text in a
  plain file; medians of alternating runs, in the interpreter the module was
  built for. Goal: at least 0.5 times the plain file's speed.
- Python: 8 processes logging through trel.Handler into one log: lost, torn
  and out-of-order records (goal: 0, 0, 0).
- spdlog: 8 processes x 2 threads through trel::spdlog_sink_mt: the same.
- spdlog with the trel sink against basic_file_sink_mt with a flush after
  every record, and what the sink's parts cost alone: spdlog with a null
  sink and trel_write_msg. Goal: the sink adds no more than its own append.

Writes BUILD_DIR/bench/bindings-report.md.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

RECORDS = 1_000_000

ITERATE = r"""
import sys, time, trel
kind, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
best = []
for _ in range(rounds):
    t = time.perf_counter()
    n = 0
    if kind == "file":
        with open(path) as f:
            for line in f:
                n += 1
    else:
        for rec in trel.Log.open(path).records(raw=kind == "raw"):
            n += 1
    best.append(time.perf_counter() - t)
    assert n == %d, n
print(" ".join(map(str, best)))
""" % RECORDS

HANDLER = r"""
import logging, sys, trel
path, proc, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
lg = logging.getLogger(f"w{proc}")
lg.setLevel(logging.INFO)
lg.addHandler(trel.Handler(path))
sys.stdin.readline()
for seq in range(count):
    lg.info("%d %d %s", proc, seq, format(proc * 7919 + seq, "x") * 8)
"""

CHECK = r"""
import collections, sys, trel
path, procs, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
nxt, torn, disorder, seen = collections.defaultdict(int), 0, 0, 0
for m in trel.Log.open(path).messages():
    f = m.text.split(" ")
    if len(f) != 3 or m.tag != "w" + f[0] or f[2] != format(int(f[0]) * 7919 + int(f[1]), "x") * 8:
        torn += 1
        continue
    p, s = int(f[0]), int(f[1])
    disorder += s != nxt[p]
    nxt[p] = s + 1
    seen += 1
print(procs * count - seen, torn, disorder)
"""


def python_of(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        m = re.search(r"^Python_EXECUTABLE:FILEPATH=(.*)$", f.read(), re.M)
    return m.group(1) if m else "/usr/bin/python3"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    py = python_of(build)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    rows = []
    with tempfile.TemporaryDirectory(dir=os.path.join(build, "bench")) as tmp:
        log, text = os.path.join(tmp, "iter.trel"), os.path.join(tmp, "iter.txt")
        subprocess.run([py, "-c", f"""
import trel
log = trel.Log.create({log!r}, {RECORDS} + 10, 100)
with open({text!r}, "w") as f:
    for b in range({RECORDS} // 1000):
        chunk = "\\n".join(f"{{b * 1000 + i:08d}} " + "x" * 71 for i in range(1000))
        log.write(chunk)
        f.write(chunk + "\\n")
"""], check=True, env=env)
        times = {"file": [], "text": [], "raw": []}
        for _ in range(args.rounds):
            for kind, path in (("file", text), ("text", log), ("raw", log)):
                out = subprocess.run([py, "-c", ITERATE, kind, path, "1"], check=True, env=env,
                                     capture_output=True, text=True).stdout
                times[kind] += [float(x) for x in out.split()]
        med = {k: statistics.median(v) for k, v in times.items()}
        for kind, label in (("text", "str"), ("raw", "bytes")):
            speed = med["file"] / med[kind]
            rows.append((f"Python: iterate 1 M records ({label})", f"{med[kind] * 1e3:.0f} ms",
                         f"for line in f: {med['file'] * 1e3:.0f} ms", f"{speed:.2f}x speed",
                         ">= 0.5x " + ("met" if speed >= 0.5 else "NOT met")))

        procs, count = 8, 5000
        hlog = os.path.join(tmp, "handler.trel")
        subprocess.run([py, "-c", f"import trel; trel.Log.create({hlog!r}, {procs * count * 2}, 100)"],
                       check=True, env=env)
        children = [subprocess.Popen([py, "-c", HANDLER, hlog, str(p), str(count)], stdin=subprocess.PIPE,
                                     env=env) for p in range(procs)]
        time.sleep(0.5)  # all set up
        start = time.perf_counter()
        for c in children:
            c.stdin.write(b"go\n")
            c.stdin.close()
        ok = all(c.wait() == 0 for c in children)
        secs = time.perf_counter() - start
        lost, torn, disorder = subprocess.run([py, "-c", CHECK, hlog, str(procs), str(count)], check=True,
                                              env=env, capture_output=True, text=True).stdout.split()
        met = ok and (lost, torn, disorder) == ("0", "0", "0")
        rows.append((f"Python: {procs} processes x {count} records through trel.Handler",
                     f"lost {lost}, torn {torn}, out of order {disorder}", f"{procs * count / secs:,.0f} rec/s",
                     "-", "0 / 0 / 0 " + ("met" if met else "NOT met")))

        tool = os.path.join(build, "bench", "trelbench_spdlog")
        if os.path.exists(tool):
            out = subprocess.run([tool, "procs", os.path.join(tmp, "spdlog.trel"), "8", "2", "5000"], check=True,
                                 capture_output=True, text=True).stdout
            r = dict(line.split("\t") for line in out.splitlines())
            met = (r["lost"], r["torn"], r["out_of_order"], r["failed_processes"]) == ("0", "0", "0", "0")
            rows.append(("spdlog: 8 processes x 2 threads x 5000 records through the sink",
                         f"lost {r['lost']}, torn {r['torn']}, out of order {r['out_of_order']}",
                         f"{float(r['records_per_s']):,.0f} rec/s", "-", "0 / 0 / 0 " + ("met" if met else "NOT met")))
            out = subprocess.run([tool, "append", tmp, "20000", str(max(args.rounds, 5))], check=True,
                                 capture_output=True, text=True).stdout
            ns = {k: float(v) for k, v in (line.split("\t") for line in out.splitlines())}
            sink, basic = ns["spdlog + trel sink"], ns["spdlog + basic_file_sink_mt, flush each"]
            parts = ns["spdlog + null sink"] + ns["trel_write_msg"]
            rows.append(("spdlog + trel sink vs basic_file_sink_mt, flush each", f"{sink / 1e3:.2f} us",
                         f"{basic / 1e3:.2f} us", f"{sink / basic:.2f} (time)", "report"))
            rows.append(("spdlog + trel sink vs spdlog null sink + trel_write_msg alone", f"{sink / 1e3:.2f} us",
                         f"{parts / 1e3:.2f} us", f"{sink / parts:.2f} (time)",
                         "<= its own append " + ("met" if sink / parts <= 1.10 else "NOT met (over 1.10)")))
        else:
            print("spdlog not built: its rows are left out", file=sys.stderr)

    head = ("Figure", "trel", "Reference", "Ratio", "Goal")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"
    table = "\n".join([line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(r) for r in rows])
    print(table)
    with open(os.path.join(build, "bench", "bindings-report.md"), "w") as f:
        f.write(f"Python: {py}\n\n{table}\n")


if __name__ == "__main__":
    main()
