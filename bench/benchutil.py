"""What the benchmark scripts share: timing commands side by side, running a
Google Benchmark binary, drawing a log-log plot with gnuplot, and starting and
stopping a syslog daemon."""
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time


def time_commands(commands, rounds):
    """Median wall time of each command, the commands alternating round by
    round in a random order. A command given as a string runs in the shell."""
    times = {name: [] for name in commands}
    with open(os.devnull, "wb") as null:
        for _ in range(rounds):
            order = list(commands)
            random.shuffle(order)
            for name in order:
                cmd = commands[name]
                start = time.perf_counter()
                subprocess.run(cmd, check=True, stdout=null, shell=isinstance(cmd, str))
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def run_google_benchmark(bench, data, out, repetitions, min_time, only=None):
    """The median real time of each benchmark in nanoseconds, and the run's context."""
    cmd = [bench, f"--trel_dir={data}", f"--benchmark_repetitions={repetitions}",
           "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={min_time}",
           "--benchmark_report_aggregates_only=true", f"--benchmark_out={out}",
           "--benchmark_out_format=json"]
    if only:
        cmd.append(f"--benchmark_filter={only}")
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        doc = json.load(f)
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    medians = {}
    for b in doc["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"] * scale[b["time_unit"]]
    return medians, doc.get("context", {})


def plot(png, dat, title, ylabel, key, series):
    """Plots columns 2.. of `dat` against column 1 on log-log axes, one line
    per title in `series`; False (and a note) when gnuplot is missing."""
    if not shutil.which("gnuplot"):
        print(f"gnuplot not found: no {os.path.basename(png)}", file=sys.stderr)
        return False
    lines = ", \\\n     ".join(f"'{dat if i == 0 else ''}' using 1:{i + 2} with linespoints title '{t}'"
                               for i, t in enumerate(series))
    script = f"""
set terminal pngcairo size 900,560 noenhanced font ',10'
set output '{png}'
set title '{title}'
set logscale xy
set xlabel 'lines N'
set ylabel '{ylabel}'
set key {key}
set grid
plot {lines}
"""
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    return True


def wait_socket(path, proc, seconds=10):
    """Until a datagram socket at path takes a connection; fails when proc ends first."""
    until = time.time() + seconds
    while time.time() < until:
        if proc.poll() is not None:
            raise RuntimeError(f"daemon ended with status {proc.returncode}")
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.connect(path)
            s.close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"no socket at {path}")


def stop(proc, seconds=30):
    """SIGTERM, and SIGKILL if it has not ended within the time."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
