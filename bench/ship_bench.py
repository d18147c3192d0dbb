#!/usr/bin/env python3
"""trelship against plain senders of the same payloads, on real local servers.

    ship_bench.py BUILD_DIR [--rounds N]

Starts one `nats-server -js` and one rsyslogd (imrelp, writing to a file in a
private folder) on free loopback ports, then alternates, round by round:
trelship --once of a 100,000-record log against trelbench_shippeer sending the
same payloads with the same window (1,000), the two sides of a pair in turn
first. Ratios are the median of the pairs' ratios. The rates are medians:
trelship as a whole process against the publisher's own timing of its
sends (its set-up and connection left out), and both as the server saw them:
JetStream's timestamps of the first and the last message stored, and
rsyslogd's times of receipt of the first and the last record.
Then trelship follows a log appended at 1,000 records/s for 10 s; the delay
from append to the stream's storing it (the acknowledgement follows at once)
is read back from JetStream's own timestamps. run_bench.py adds these rows
to its table.
"""
import argparse
import datetime
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RECORDS = 100000
WINDOW = 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def find(*paths):
    for p in paths:
        if os.path.exists(p):
            return p
    return None


def rows(bdir, rounds=5):
    """Table rows: (figure, back-end, trel, reference, reference's, ratio, goal, host calls)."""
    tools = os.path.join(bdir, "src", "toolkit", "treltools")
    ship = os.path.join(tools, "trelship", "trelship")
    peer = os.path.join(bdir, "bench", "trelbench_shippeer")
    nats = find("/usr/sbin/nats-server", "/usr/bin/nats-server")
    rsyslogd = find("/usr/sbin/rsyslogd")
    if not (os.path.exists(ship) and os.path.exists(peer) and nats and rsyslogd):
        print("ship_bench: trelship, nats-server or rsyslogd missing: no shipping rows", file=sys.stderr)
        return []
    work = tempfile.mkdtemp(prefix="trelship-bench-")
    procs = []
    try:
        nport, rport = free_port(), free_port()
        procs.append(subprocess.Popen([nats, "-js", "-a", "127.0.0.1", "-p", str(nport), "-sd",
                                       os.path.join(work, "js")], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        conf = os.path.join(work, "rsyslog.conf")
        with open(conf, "w") as f:
            f.write(f'global(workDirectory="{work}" maxMessageSize="64k")\n'
                    'module(load="imrelp")\nmain_queue(queue.type="Direct")\n'
                    'template(name="t" type="string" string="%timegenerated:::date-rfc3339% %structured-data% %msg%\\n")\n'
                    f'ruleset(name="r") {{ action(type="omfile" file="{work}/out.log" template="t") }}\n'
                    f'input(type="imrelp" address="127.0.0.1" port="{rport}" ruleset="r")\n')
        procs.append(subprocess.Popen([rsyslogd, "-n", "-f", conf, "-i", os.path.join(work, "rs.pid")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not (wait_port(nport) and wait_port(rport)):
            print("ship_bench: the servers did not start", file=sys.stderr)
            return []
        log = os.path.join(work, "a.log")
        subprocess.run([os.path.join(tools, "trelcreate", "trelcreate"), "--lines", str(2 * RECORDS),
                        "--width", "100", log], check=True, stdout=subprocess.DEVNULL)
        text = "".join(f"2026-12-23T17:00:00.{n % 1000000:06d}Z daemon.info bench[42]: record {n} of the "
                       "shipping benchmark\n" for n in range(RECORDS))
        subprocess.run([os.path.join(tools, "trelwrite", "trelwrite"), log], input=text.encode(), check=True)
        server = f"nats://127.0.0.1:{nport}"

        def timed(cmd):
            start = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return time.perf_counter() - start

        def peer_time(cmd):
            out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.split()
            return float(out[1])

        def span():
            held, seconds = subprocess.run([peer, "nats-span", server, "BENCH"], check=True, capture_output=True,
                                           text=True).stdout.split()
            if int(held) != RECORDS:
                raise RuntimeError(f"ship_bench: the stream holds {held} messages, not {RECORDS}")
            return float(seconds)

        out_log = os.path.join(work, "out.log")

        def relp_span(offset):
            """Seconds from the first record rsyslogd received after offset to the last."""
            for _ in range(200):  # omfile may still hold the last lines for a moment
                with open(out_log, "rb") as f:
                    f.seek(offset)
                    lines = f.read().splitlines()
                if len(lines) >= RECORDS:
                    break
                time.sleep(0.05)
            if len(lines) != RECORDS:
                raise RuntimeError(f"ship_bench: rsyslogd wrote {len(lines)} lines, not {RECORDS}")
            stamp = lambda line: datetime.datetime.fromisoformat(line.split(b" ", 1)[0].decode()).timestamp()
            return stamp(lines[-1]) - stamp(lines[0])

        def out_size():
            return os.path.getsize(out_log) if os.path.exists(out_log) else 0

        t = {k: [] for k in ("ship_nats", "peer_nats", "ship_relp", "peer_relp", "ship_span", "peer_span",
                             "ship_relp_span", "peer_relp_span")}

        # Each pair runs trelship and the plain sender back to back, first one
        # then the other, turn about: what a run leaves the servers to do
        # (JetStream's flushes, rsyslogd's file) falls on both sides alike.
        def ship_nats(r):
            subprocess.run([peer, "nats-reset", server, "BENCH", "bench.ship"], check=True)
            t["ship_nats"].append(timed([ship, "--once", "--cursor", os.path.join(work, f"c{r}"), log,
                                         f"{server}/bench.ship"]))
            t["ship_span"].append(span())

        def peer_nats(r):
            subprocess.run([peer, "nats-reset", server, "BENCH", "bench.ship"], check=True)
            t["peer_nats"].append(peer_time([peer, "nats-pub", server, "bench.ship", log, str(WINDOW)]))
            t["peer_span"].append(span())

        def ship_relp(r):
            at = out_size()
            t["ship_relp"].append(timed([ship, "--once", "--cursor", os.path.join(work, f"c{r}r"), log,
                                         f"relp://127.0.0.1:{rport}"]))
            t["ship_relp_span"].append(relp_span(at))

        def peer_relp(r):
            at = out_size()
            t["peer_relp"].append(peer_time([peer, "relp-send", "127.0.0.1", str(rport), log, str(WINDOW)]))
            t["peer_relp_span"].append(relp_span(at))

        for r in range(rounds):
            for pair in ((ship_nats, peer_nats), (ship_relp, peer_relp)):
                for run in (pair if r % 2 == 0 else pair[::-1]):
                    run(r)
        med = {k: statistics.median(v) for k, v in t.items()}

        # Append-to-acknowledgement delay while following at 1,000 records/s.
        subprocess.run([peer, "nats-reset", server, "BENCH", "bench.ship"], check=True)
        live = os.path.join(work, "live.log")
        subprocess.run([os.path.join(tools, "trelcreate", "trelcreate"), "--lines", "100000", live],
                       check=True, stdout=subprocess.DEVNULL)
        follower = subprocess.Popen([ship, live, f"{server}/bench.ship"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        subprocess.run([peer, "write-timed", live, "1000", "10"], check=True)
        time.sleep(1.0)
        follower.send_signal(signal.SIGTERM)
        follower.wait(10)
        n, median, p99 = subprocess.run([peer, "nats-delays", server, "bench.ship"], check=True,
                                        capture_output=True, text=True).stdout.split()

        def rate(seconds):
            return f"{RECORDS / seconds:,.0f} rec/s"

        def ratio_cell(ship_t, peer_t):
            """Rates, trel over the reference, pair by pair: the median and the range."""
            ratios = sorted(p / s for s, p in zip(ship_t, peer_t))
            return statistics.median(ratios), f"{statistics.median(ratios):.2f} (rate; pairs {ratios[0]:.2f} to {ratios[-1]:.2f})"

        out = []
        for sink, ref, goal in (("nats", "plain C-client publisher, same payloads and window", 0.95),
                                ("relp", "plain RELP sender, same frames and window", 1.0)):
            ratio, cell = ratio_cell(t[f"ship_{sink}"], t[f"peer_{sink}"])
            verdict = "ok" if ratio >= goal else "MISSED"
            out.append((f"trelship --once 100,000 records to {'nats-server -js' if sink == 'nats' else 'rsyslogd imrelp'}",
                        "-", rate(med[f"ship_{sink}"]), ref, rate(med[f"peer_{sink}"]),
                        cell, f">= {goal:.2f} {verdict}", ""))
            # The same runs as the server saw them, first record to last, with
            # neither side's start, connection or set-up in it: the stream's
            # timestamps, or rsyslogd's time of receipt.
            ship_span, peer_span = ("ship_span", "peer_span") if sink == "nats" else ("ship_relp_span", "peer_relp_span")
            ratio, cell = ratio_cell(t[ship_span], t[peer_span])
            out.append((f"the same, first to last {'stored' if sink == 'nats' else 'received'} "
                        f"({'the stream' if sink == 'nats' else 'rsyslogd'}'s timestamps)", "-", rate(med[ship_span]),
                        f"the same {'publisher' if sink == 'nats' else 'sender'}, timed so", rate(med[peer_span]),
                        cell, f">= {goal:.2f} {'ok' if ratio >= goal else 'MISSED'}", ""))
        out.append(("trelship append-to-ack delay at 1,000 rec/s (JetStream)", "-",
                    f"median {float(median) * 1e3:.2f} ms, p99 {float(p99) * 1e3:.2f} ms ({n} records)",
                    "-", "-", "-", "report", ""))
        return out
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    for r in rows(os.path.abspath(args.build_dir), args.rounds):
        print(" | ".join(str(c) for c in r))


if __name__ == "__main__":
    main()
