#!/usr/bin/env python3
"""trelship against plain senders of the same payloads, on real local servers.

    ship_bench.py BUILD_DIR [--rounds N]

Starts one `nats-server -js` and one rsyslogd (imrelp, writing to a file in a
private folder) on free loopback ports, then alternates, round by round:
trelship --once of a 100,000-record log against trelbench_shippeer sending the
same payloads with the same window (1,000). Records per second are medians:
trelship as a whole process against the publisher's own timing of its
sends (its set-up and connection left out), and both as the stream saw them
(its timestamps of the first and the last message stored).
Then trelship follows a log appended at 1,000 records/s for 10 s; the delay
from append to the stream's storing it (the acknowledgement follows at once)
is read back from JetStream's own timestamps. run_bench.py adds these rows
to its table.
"""
import argparse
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
                    'template(name="t" type="string" string="%structured-data% %msg%\\n")\n'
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

        t = {"ship_nats": [], "peer_nats": [], "ship_relp": [], "peer_relp": [], "ship_span": [], "peer_span": []}
        for r in range(rounds):
            subprocess.run([peer, "nats-reset", server, "BENCH", "bench.ship"], check=True)
            cursor = os.path.join(work, f"c{r}")
            t["ship_nats"].append(timed([ship, "--once", "--cursor", cursor, log, f"{server}/bench.ship"]))
            t["ship_span"].append(span())
            subprocess.run([peer, "nats-reset", server, "BENCH", "bench.ship"], check=True)
            t["peer_nats"].append(peer_time([peer, "nats-pub", server, "bench.ship", log, str(WINDOW)]))
            t["peer_span"].append(span())
            t["ship_relp"].append(timed([ship, "--once", "--cursor", cursor + "r", log,
                                         f"relp://127.0.0.1:{rport}"]))
            t["peer_relp"].append(peer_time([peer, "relp-send", "127.0.0.1", str(rport), log, str(WINDOW)]))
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

        out = []
        for sink, ref, goal in (("nats", "plain C-client publisher, same payloads and window", 0.95),
                                ("relp", "plain RELP sender, same frames and window", 1.0)):
            ratio = med[f"peer_{sink}"] / med[f"ship_{sink}"]  # rates: trel over reference
            verdict = "ok" if ratio >= goal else "MISSED"
            out.append((f"trelship --once 100,000 records to {'nats-server -js' if sink == 'nats' else 'rsyslogd imrelp'}",
                        "-", rate(med[f"ship_{sink}"]), ref, rate(med[f"peer_{sink}"]),
                        f"{ratio:.2f} (rate)", f">= {goal:.2f} {verdict}", ""))
            if sink == "nats":
                # The same runs as the stream saw them: first stored to last
                # stored, with neither side's start, connection or set-up in it.
                ratio = med["peer_span"] / med["ship_span"]
                out.append(("the same, first to last stored (the stream's timestamps)", "-", rate(med["ship_span"]),
                            "the same publisher, first to last stored", rate(med["peer_span"]), f"{ratio:.2f} (rate)",
                            f">= {goal:.2f} {'ok' if ratio >= goal else 'MISSED'}", ""))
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
