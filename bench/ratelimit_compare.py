#!/usr/bin/env python3
"""trelsyslogd's --rate-limit beside rsyslogd's own per-process rate limit,
under one load: one process floods at full speed beside quiet senders at a
steady rate each.

    ratelimit_compare.py BUILD_DIR [--burst 200] [--interval 1]
                         [--flood 300000] [--quiet 10] [--rate 100] [--seconds 3]

BUILD_DIR is a build with the tests (build/default): the senders are the
tests' trel_syslog_sender. Each daemon runs on a socket of its own in a
private temporary folder (rsyslogd in the foreground with its own
configuration: imuxsock with RateLimit.Interval and RateLimit.Burst on its
socket, the system socket off, its own messages processed by itself), so
the host's syslog is never touched.

For each daemon it prints what the flood sent, what was stored of it, what
the daemon's own messages say it suppressed, and how many messages of the
quiet senders were lost.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchutil import stop, wait_socket


def load(sender, sock, args):
    """Runs the quiet senders and the flood; the flood's pid and count sent."""
    each = args.rate * args.seconds
    quiet = [subprocess.Popen([sender, sock, str(each), "-t", f"q{i}", "-r", str(args.rate)],
                              stdout=subprocess.PIPE, text=True) for i in range(args.quiet)]
    flood = subprocess.Popen([sender, sock, str(args.flood), "-t", "flood"], stdout=subprocess.PIPE, text=True)
    flood_sent = int(flood.communicate()[0].split()[1])
    quiet_sent = [int(q.communicate()[0].split()[1]) for q in quiet]
    return flood.pid, flood_sent, quiet_sent


def tally(lines, count_re):
    """Messages stored per tag, and the suppressed counts the daemon wrote."""
    stored, counted = {}, 0
    for tag, text in lines:
        m = count_re.search(text)
        if m:
            counted += int(m.group(1))
        else:
            stored[tag] = stored.get(tag, 0) + 1
    return stored, counted


def run_trel(build, sender, tmp, args):
    daemon = os.path.join(build, "src", "toolkit", "treltools", "trelsyslogd", "trelsyslogd")
    dump = os.path.join(build, "src", "toolkit", "treltools", "treldump", "treldump")
    sock, log = os.path.join(tmp, "trel.sock"), os.path.join(tmp, "trel.log")
    proc = subprocess.Popen([daemon, "--socket", sock, "--rate-limit", f"{args.burst}/{args.interval}",
                             "--create-lines", "100000", "--width", "100", log], stderr=subprocess.DEVNULL)
    try:
        wait_socket(sock, proc)
        pid, sent, quiet = load(sender, sock, args)
        time.sleep(args.interval + 1)  # the last interval's count
    finally:
        stop(proc)
    lines = []
    for rec in subprocess.run([dump, log], check=True, capture_output=True, text=True).stdout.splitlines():
        m = re.match(r"\S+ \S+ ([^\[:]+)(?:\[\d+\])?: (.*)", rec)
        if m:
            lines.append((m.group(1), m.group(2)))
    stored, counted = tally(lines, re.compile(rf"^suppressed (\d+) messages from flood\[{pid}\]$"))
    return pid, sent, quiet, stored, counted


def run_rsyslog(rsyslogd, sender, tmp, args):
    work = os.path.join(tmp, "rsyslog-work")
    os.makedirs(work, exist_ok=True)
    sock, out = os.path.join(tmp, "rs.sock"), os.path.join(tmp, "rs.out")
    conf, pidfile = os.path.join(tmp, "rs.conf"), os.path.join(tmp, "rs.pid")
    with open(conf, "w") as f:
        # Its own messages (what it dropped) into the same file, not to the host's syslog.
        f.write(f'global(workDirectory="{work}" processInternalMessages="on")\n'
                'module(load="imuxsock" SysSock.Use="off")\n'
                f'input(type="imuxsock" Socket="{sock}" RateLimit.Interval="{args.interval}" '
                f'RateLimit.Burst="{args.burst}")\n'
                'template(name="tagged" type="string" string="%programname%\\t%msg%\\n")\n'
                f'*.* action(type="omfile" file="{out}" template="tagged")\n')
    proc = subprocess.Popen([rsyslogd, "-n", "-f", conf, "-i", pidfile], stderr=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)
    try:
        wait_socket(sock, proc)
        pid, sent, quiet = load(sender, sock, args)
        time.sleep(args.interval + 1)
    finally:
        stop(proc)
    lines = []
    with open(out, errors="replace") as f:
        for line in f:
            tag, _, text = line.rstrip("\n").partition("\t")
            lines.append((tag, text.strip()))
    stored, counted = tally(lines, re.compile(rf"imuxsock\[pid: {pid},.*\]: (\d+) messages lost due to rate-limiting"))
    return pid, sent, quiet, stored, counted


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--burst", type=int, default=200)
    ap.add_argument("--interval", type=int, default=1)
    ap.add_argument("--flood", type=int, default=300000)
    ap.add_argument("--quiet", type=int, default=10)
    ap.add_argument("--rate", type=int, default=100)
    ap.add_argument("--seconds", type=int, default=3)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sender = os.path.join(build, "tests", "syslogd", "trel_syslog_sender")
    rsyslogd = shutil.which("rsyslogd") or "/usr/sbin/rsyslogd"
    if not os.access(sender, os.X_OK) or not os.access(rsyslogd, os.X_OK):
        print(f"ratelimit_compare: needs {sender} (a build with the tests) and rsyslogd", file=sys.stderr)
        return 1
    print(f"limit {args.burst} per {args.interval} s; flood {args.flood} at full speed beside {args.quiet} "
          f"senders at {args.rate}/s for {args.seconds} s")
    print(f"{'daemon':12} {'flood sent':>10} {'stored':>7} {'counted':>8} {'unaccounted':>11} {'quiet lost':>10}")
    for name, run in (("trelsyslogd", lambda t: run_trel(build, sender, t, args)),
                      ("rsyslogd", lambda t: run_rsyslog(rsyslogd, sender, t, args))):
        with tempfile.TemporaryDirectory() as tmp:
            pid, sent, quiet, stored, counted = run(tmp)
        flood_stored = stored.get("flood", 0)
        quiet_lost = sum(q - stored.get(f"q{i}", 0) for i, q in enumerate(quiet))
        print(f"{name:12} {sent:>10} {flood_stored:>7} {counted:>8} {sent - flood_stored - counted:>11} "
              f"{quiet_lost:>10}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
