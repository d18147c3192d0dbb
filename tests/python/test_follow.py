"""follow(): a generator that waits for records appended after it began,
by this process or another one."""
import errno
import subprocess
import threading

import pytest

import trel


def test_follow_waits_for_records_from_another_process(path, python, child_env):
    trel.Log.create(path, 2000, 40).write("before")
    log = trel.Log.open(path)
    gen = log.follow(interval=0.005)
    # The writer waits for a go line on stdin, so that follow has begun first.
    writer = subprocess.Popen([python, "-c", """
import sys, time, trel
log = trel.Log.open(sys.argv[1], write=True)
sys.stdin.readline()
for i in range(200):
    log.write_msg(trel.LOG_USER | trel.LOG_INFO, "w", f"n{i}")
    if i % 20 == 0:
        time.sleep(0.01)
""", path], stdin=subprocess.PIPE, env=child_env)
    writer.stdin.write(b"go\n")
    writer.stdin.close()
    got = [next(gen) for _ in range(200)]
    assert writer.wait() == 0
    assert [r.number for r in got] == list(range(1, 201))
    assert [r.text.rsplit(": ", 1)[1] for r in got] == [f"n{i}" for i in range(200)]
    assert all(f"w[{writer.pid}]: " in r.text for r in got)
    gen.close()


def test_follow_skips_what_the_ring_overwrote(path):
    log = trel.Log.create(path, 10, 40)
    gen = log.follow(start=0, interval=0.001)
    log.write("\n".join(f"r{i}" for i in range(3)))
    assert next(gen).text == "r0"
    log.write("\n".join(f"r{i}" for i in range(3, 40)))
    numbers = []
    for rec in gen:
        numbers.append(rec.number)
        if rec.number == 39:
            break
    # What was read ahead with r0 comes first, then the oldest left.
    assert numbers == sorted(numbers) and numbers[-1] == 39 and len(numbers) < 39
    assert set(range(30, 40)) <= set(numbers)


def test_follow_sees_every_record_it_keeps_up_with(path):
    log = trel.Log.create(path, 1000, 40)
    log.write("old")
    received = []
    gen = log.follow(interval=0.001)
    ready = threading.Event()

    def write():
        w = trel.Log.open(path, write=True)
        ready.wait()
        for i in range(300):
            w.write(f"n{i}")

    t = threading.Thread(target=write)
    t.start()
    ready.set()
    for rec in gen:
        received.append(rec)
        if len(received) == 300:
            break
    t.join()
    assert [r.text for r in received] == [f"n{i}" for i in range(300)]
    assert [r.number for r in received] == list(range(1, 301))


@pytest.mark.parametrize("kind", ["text", "raw", "messages"])
def test_follow_from_a_number_and_on_an_empty_log(path, kind):
    log = trel.Log.create(path, 100, 60)
    opts = {"raw": kind == "raw", "messages": kind == "messages"}
    gen = log.follow(**opts, interval=0.001)  # empty: waits for record 0
    log.write_msg(trel.LOG_USER | trel.LOG_NOTICE, "t", "zero\none")
    first = next(gen)
    assert first.number == 0
    if kind == "messages":
        assert (first.severity, first.tag, first.text) == (5, "t", "zero")
    else:
        assert first.text.endswith(b": zero" if kind == "raw" else ": zero")
    again = log.follow(start=1, **opts)
    assert next(again).number == 1


def test_follow_raises_when_the_log_is_recreated_under_it(path):
    log = trel.Log.create(path, 100, 40)
    log.write("a")
    gen = trel.Log.open(path).follow(start=0, interval=0.001)
    assert next(gen).text == "a"
    trel.Log.create(path, 200, 60).write("other geometry")
    with pytest.raises(trel.Error) as info:
        next(gen)
    assert info.value.code == trel.TREL_ERR_ERRNO and info.value.errno == errno.ESTALE


def test_cursor_refuses_a_second_thread(path):
    # Two threads on one cursor would race inside the library; the second
    # one is told so instead (the check is under the GIL, so this is exact).
    log = trel.Log.create(path, 100, 40)
    log.write("a")
    cursor = log.records()
    errors = []

    def step():
        try:
            for _ in cursor:
                pass
        except RuntimeError as e:
            errors.append(e)

    threads = [threading.Thread(target=step) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all("in use" in str(e) for e in errors)
