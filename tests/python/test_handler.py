"""trel.Handler: logging into a log, from one process and from many."""
import collections
import logging
import os
import subprocess

import pytest

import trel


@pytest.fixture
def logger():
    made = []

    def make(name, handler):
        lg = logging.getLogger(name)
        lg.setLevel(1)
        lg.propagate = False
        lg.addHandler(handler)
        made.append((lg, handler))
        return lg

    yield make
    for lg, handler in made:
        lg.removeHandler(handler)
        handler.close()


def test_levels_become_severities_and_the_name_the_tag(path, logger):
    trel.Log.create(path, 200, 80)
    lg = logger("app.db", trel.Handler(path, facility=trel.LOG_LOCAL3))
    cases = [(logging.CRITICAL + 5, trel.LOG_CRIT), (logging.CRITICAL, trel.LOG_CRIT),
             (logging.ERROR, trel.LOG_ERR), (logging.WARNING + 1, trel.LOG_WARNING),
             (logging.WARNING, trel.LOG_WARNING), (logging.INFO, trel.LOG_INFO),
             (logging.DEBUG, trel.LOG_DEBUG), (1, trel.LOG_DEBUG)]
    for level, _ in cases:
        lg.log(level, "level %d", level)
    msgs = list(trel.Log.open(path).messages())
    assert [(m.severity, m.text) for m in msgs] == [(sev, f"level {lvl}") for lvl, sev in cases]
    assert {(m.facility, m.tag, m.pid) for m in msgs} == {(19, "app.db", os.getpid())}


def test_a_traceback_is_one_append_of_message_records(path, logger):
    trel.Log.create(path, 200, 80)
    handler = trel.Handler(path)
    handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    lg = logger("", handler)  # the root logger: its name is the tag
    try:
        raise ValueError("boom")
    except ValueError:
        lg.exception("failed")
    msgs = list(trel.Log.open(path).messages())
    assert msgs[0].text == "ERROR failed" and msgs[-1].text == "ValueError: boom"
    assert len(msgs) > 3 and {(m.time, m.tag, m.severity) for m in msgs} == {(msgs[0].time, "root", 3)}


def test_errors_go_to_handle_error_not_to_the_caller(path, logger, capsys):
    trel.Log.create(path, 4, 40)
    lg = logger("big", trel.Handler(path))
    lg.error("x" * 1000)  # longer than the log can hold
    assert "Line too long" in capsys.readouterr().err
    with pytest.raises(trel.Error):
        trel.Handler(path + ".missing")
    with pytest.raises(ValueError):
        trel.Handler(path, facility=trel.LOG_ERR)


def test_a_log_recreated_under_the_handler_is_opened_again(path, logger):
    trel.Log.create(path, 100, 80)
    lg = logger("re", trel.Handler(path))
    lg.warning("to the first log")
    trel.Log.create(path, 200, 100)  # another geometry: the old handle is stale
    lg.warning("to the second log")
    assert [m.text for m in trel.Log.open(path).messages()] == ["to the second log"]


WORKER = """
import logging, sys, trel
path, proc, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
lg = logging.getLogger(f"worker.{proc}")
lg.setLevel(logging.DEBUG)
lg.addHandler(trel.Handler(path))
sys.stdin.readline()
for seq in range(count):
    # Long enough to span several lines, so a torn record would show.
    lg.info("%d %d %s", proc, seq, format(proc * 7919 + seq, "x") * 12)
"""


def test_eight_processes_lose_nothing_tear_nothing_keep_order(path, python, child_env):
    procs, count = 8, 1500
    trel.Log.create(path, procs * count * 6, 40)
    children = [subprocess.Popen([python, "-c", WORKER, path, str(p), str(count)], stdin=subprocess.PIPE,
                                 env=child_env) for p in range(procs)]
    for c in children:  # all of them set up before any logs
        c.stdin.write(b"go\n")
    for c in children:
        c.stdin.close()
    assert [c.wait() for c in children] == [0] * procs
    pids = {c.pid: p for p, c in enumerate(children)}

    seqs = collections.defaultdict(list)
    torn = 0
    for m in trel.Log.open(path).messages():
        fields = m.text.split(" ")
        if m.pid not in pids or len(fields) != 3 or m.tag != f"worker.{fields[0]}":
            torn += 1
            continue
        proc, seq = int(fields[0]), int(fields[1])
        if pids[m.pid] != proc or fields[2] != format(proc * 7919 + seq, "x") * 12:
            torn += 1
            continue
        seqs[proc].append(seq)
    assert torn == 0
    lost = sum(count - len(set(s)) for s in seqs.values()) + count * (procs - len(seqs))
    assert lost == 0
    for proc, s in seqs.items():
        assert s == list(range(count)), f"process {proc} out of order"
