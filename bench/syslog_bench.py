#!/usr/bin/env python3
"""trelsyslogd against rsyslogd, side by side in one run.

    syslog_bench.py BUILD_DIR [--procs 8] [--count 200000] [--size 100]
                    [--rounds 1] [--quick]

Each round starts one daemon at a time on a socket of its own in a private
temporary folder, lets PROCS sender processes send COUNT messages of SIZE
bytes each with blocking sends (as syslog(3) does), waits until the daemon
has stored them all (or nothing more for 5 s), stops it and takes its
figures; the daemons alternate round by round. rsyslogd runs in the
foreground with its own configuration, pid file and work folder (imuxsock on
its own socket, the system socket off, omfile with its default template), so
the host's syslog is never touched. --quick sends 20,000 messages per sender.

Prints a table and writes BUILD_DIR/bench/syslog-report.md.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from benchutil import stop, wait_socket


def send_load(proc, sock, load, procs, count, size, *sink):
    """Waits for the daemon's socket, runs the senders and stops the daemon;
    gives the load's figures."""
    try:
        wait_socket(sock, proc)
        out = subprocess.run([load, sock, str(procs), str(count), str(size), *sink], check=True,
                             capture_output=True, text=True).stdout
    finally:
        stop(proc)
    return json.loads(out)


def run_trel(build, load, tmp, procs, count, size):
    daemon = os.path.join(build, "src", "toolkit", "treltools", "trelsyslogd", "trelsyslogd")
    sock, log, err = os.path.join(tmp, "trel.sock"), os.path.join(tmp, "trel.log"), os.path.join(tmp, "trel.err")
    # A ring smaller than the load: records are counted by number, not kept.
    with open(err, "w") as e:
        proc = subprocess.Popen([daemon, "--socket", sock, "--create-lines", "200000", "--width", "200", log],
                                stderr=e)
    r = send_load(proc, sock, load, procs, count, size, "--trel", log)
    with open(err) as e:
        r["daemon"] = e.read().strip()
    os.unlink(log)
    return r


def run_rsyslog(rsyslogd, load, tmp, procs, count, size):
    work = os.path.join(tmp, "rsyslog-work")
    os.makedirs(work, exist_ok=True)
    sock, out_file = os.path.join(tmp, "rs.sock"), os.path.join(tmp, "rs.out")
    conf, pid = os.path.join(tmp, "rs.conf"), os.path.join(tmp, "rs.pid")
    with open(conf, "w") as f:
        f.write(f'global(workDirectory="{work}")\n'
                'module(load="imuxsock" SysSock.Use="off")\n'
                f'input(type="imuxsock" Socket="{sock}")\n'
                f'*.* action(type="omfile" file="{out_file}")\n')
    err = os.path.join(tmp, "rs.err")
    with open(err, "w") as e:
        proc = subprocess.Popen([rsyslogd, "-n", "-f", conf, "-i", pid], stderr=e, stdout=e)
    r = send_load(proc, sock, load, procs, count, size, "--lines", out_file)
    os.unlink(out_file)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--procs", type=int, default=8)
    ap.add_argument("--count", type=int, default=200000)
    ap.add_argument("--size", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if args.quick:
        args.count = 20000
    build = os.path.abspath(args.build)
    load = os.path.join(build, "bench", "trelbench_syslog_load")
    rsyslogd = shutil.which("rsyslogd") or ("/usr/sbin/rsyslogd" if os.access("/usr/sbin/rsyslogd", os.X_OK) else None)
    if rsyslogd is None:
        print("syslog_bench: rsyslogd not found (Debian package rsyslog, which scripts/setup.sh installs): "
              "the syslog figures are left out", file=sys.stderr)
        return

    results = {"trelsyslogd": [], "rsyslogd": []}
    with tempfile.TemporaryDirectory(prefix="trel-syslog-bench-") as tmp:
        for i in range(args.rounds):
            order = ["trelsyslogd", "rsyslogd"] if i % 2 == 0 else ["rsyslogd", "trelsyslogd"]
            for name in order:
                print(f"round {i + 1}: {name}, {args.procs} x {args.count} messages ...", file=sys.stderr)
                if name == "trelsyslogd":
                    results[name].append(run_trel(build, load, tmp, args.procs, args.count, args.size))
                else:
                    results[name].append(run_rsyslog(rsyslogd, load, tmp, args.procs, args.count, args.size))

    def rate(r):
        return r["stored"] / r["store_seconds"]

    rows = []
    med = {}
    for name, runs in results.items():
        rates = [rate(r) for r in runs]
        med[name] = statistics.median(rates)
        lost = [r["sent"] - r["stored"] for r in runs]
        rows.append((name, f"{med[name]:,.0f}", ", ".join(str(x) for x in lost),
                     f"{statistics.median(r['send_median_us'] for r in runs):.1f}",
                     f"{statistics.median(r['send_p99_us'] for r in runs):.1f}",
                     f"{max(r['send_max_us'] for r in runs) / 1000:.2f}"))
    ratio = med["trelsyslogd"] / med["rsyslogd"]
    head = ("Daemon", "Stored msg/s (median)", "Lost per round", "send median us", "send p99 us", "send max ms")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(len(head))]
    lines = ["| " + " | ".join(c.ljust(w) for c, w in zip(head, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    verdict = "met" if ratio >= 2.0 else "MISSED"
    summary = (f"{args.procs} senders x {args.count:,} messages of {args.size} bytes, {args.rounds} round(s); "
               f"trelsyslogd / rsyslogd stored per second: {ratio:.2f} (goal >= 2: {verdict}); "
               f"net.unix.max_dgram_qlen = {open('/proc/sys/net/unix/max_dgram_qlen').read().strip()}")
    table = "\n".join(lines)
    print(table)
    print(summary)
    for r in results["trelsyslogd"]:
        print("trelsyslogd said:", r["daemon"], file=sys.stderr)
    os.makedirs(os.path.join(build, "bench"), exist_ok=True)
    with open(os.path.join(build, "bench", "syslog-report.md"), "w") as f:
        f.write(table + "\n\n" + summary + "\n\nRaw:\n\n```\n" + json.dumps(results, indent=1) + "\n```\n")


if __name__ == "__main__":
    main()
