"""The Log class: creating, opening, appending, reading and iterating, and
the errors each of them raises."""
import errno
import os

import pytest

import trel


def test_write_and_iterate_in_order(path):
    log = trel.Log.create(path, 100, 40)
    log.write("first")
    log.write(b"second\nthird\n\nfourth")  # one record per line, an empty one takes no number
    assert [tuple(r)[:2] for r in log] == [(0, "first"), (1, "second"), (2, "third"), (3, "fourth")]
    assert (log.first(), log.last()) == (0, 3)
    assert log.read(2) == "third" and log.read(2, raw=True) == b"third"
    # Records longer than a line continue over the following ones.
    long = "".join(chr(ord("a") + i % 26) for i in range(500))
    log.write(long)
    assert log.read(4) == long
    with trel.Log.open(path) as reader:  # a second handle, as another process opens it
        assert [r.text for r in reader.records(start=3)] == ["fourth", long]
        assert not reader.writable
    assert reader.closed


def test_iteration_gives_bytes_and_keeps_bad_utf8(path):
    log = trel.Log.create(path, 10, 40)
    log.write("grüße".encode() + b" \xff\xfe end")
    raw = next(iter(log.records(raw=True)))
    assert raw.text == "grüße".encode() + b" \xff\xfe end"
    text = next(iter(log.records()))
    assert text.text == "grüße \ufffd\ufffd end"


def test_records_range_is_fixed_when_it_begins(path):
    log = trel.Log.create(path, 100, 40)
    for i in range(5):
        log.write(f"r{i}")
    seen = []
    for rec in log:
        seen.append(rec.number)
        log.write("added while iterating")
    assert seen == [0, 1, 2, 3, 4]
    assert log.last() == 9


def test_wrapped_log_starts_at_oldest_and_skips_overwritten(path):
    log = trel.Log.create(path, 4, 40)
    for i in range(10):
        log.write(f"hello, record {i}")
    assert [r.number for r in log] == [6, 7, 8, 9]
    # A cursor behind the oldest goes on from there and counts what it lost.
    cursor = log.records(start=2)
    assert [r.number for r in cursor] == [6, 7, 8, 9]
    assert cursor.lost == 4
    cursor = log.records()
    for i in range(10, 20):
        log.write(f"hello, record {i}")
    assert [r.number for r in cursor] == []  # its range ended at 9, all of which is gone now
    assert cursor.lost == 10


def test_messages_parse_and_plain_records_pass_through(path):
    log = trel.Log.create(path, 100, 60)
    log.write_msg(trel.LOG_DAEMON | trel.LOG_ERR, "sshd", "Connection closed\nby peer")
    log.write("a plain record")
    log.write_msg(trel.LOG_LOCAL7 | trel.LOG_DEBUG, "bad tag:[x]", "")
    msgs = list(log.messages())
    assert [m.number for m in msgs] == [0, 1, 2, 3]
    a, b, plain, odd = msgs
    assert (a.facility, a.severity, a.priority, a.tag, a.pid, a.text) == (3, 3, 27, "sshd", os.getpid(),
                                                                          "Connection closed")
    assert b.time == a.time and b.text == "by peer"  # one call, one time
    assert a.time.tzinfo is not None and a.time.utcoffset().total_seconds() == 0
    assert (plain.time, plain.priority, plain.tag, plain.pid, plain.text) == (None, None, None, None,
                                                                              "a plain record")
    assert (odd.facility, odd.severity, odd.tag, odd.text) == (23, 7, "bad_tag__x]", "")


@pytest.mark.parametrize("call, code", [
    (lambda p: trel.Log.open(p + ".missing"), trel.TREL_ERR_ERRNO),
    (lambda p: trel.Log.open(os.path.dirname(p) + "/plain"), trel.TREL_ERR_NOT_LOG),
    (lambda p: trel.Log.open(p).write("x"), trel.TREL_ERR_WRITE_PERM),
    (lambda p: trel.Log.open(p).read(99), trel.TREL_EOF),
    (lambda p: trel.Log.open(p).read(0), trel.TREL_SOF),
    (lambda p: trel.Log.open(p, write=True).write("x" * 2000), trel.TREL_ERR_LINE_TOO_LONG),
    (lambda p: trel.Log.create(p + ".empty", 10, 40).first(), trel.TREL_NO_LINES),
    (lambda p: trel.Log.create(os.path.dirname(p) + "/no/such/dir.log", 10, 40), trel.TREL_ERR_ERRNO),
])
def test_errors_carry_trels_code_and_message(path, call, code):
    log = trel.Log.create(path, 4, 40)
    for i in range(6):
        log.write(f"record {i}")
    with open(os.path.dirname(path) + "/plain", "w") as f:
        f.write("not a log\n" * 50)
    with pytest.raises(trel.Error) as info:
        call(path)
    e = info.value
    assert e.code == code
    if code == trel.TREL_ERR_ERRNO:
        assert e.errno == errno.ENOENT and e.message == os.strerror(errno.ENOENT)
    else:
        assert e.errno is None and e.message == trel.error_str(code)
    assert e.filename and str(e) == f"{e.filename}: {e.message}"


def test_bad_arguments_raise_before_the_library_is_called(path):
    log = trel.Log.create(path, 10, 40)
    cases = [
        (lambda: log.write("a\0b"), ValueError),  # a NUL would cut the record short
        (lambda: log.write(42), TypeError),
        (lambda: log.write_msg(192, "t", "x"), ValueError),
        (lambda: log.write_msg(-1, "t", "x"), ValueError),
        (lambda: log.write_msg(3, "t\0", "x"), ValueError),
        (lambda: log.read(-1), ValueError),
        (lambda: log.read(2**32), ValueError),
        (lambda: trel.Log.create(path, -1, 40), ValueError),
        (lambda: trel.Log.create(path, 10, 70000), ValueError),
        (lambda: trel.Log.create(path, 2**70, 40), ValueError),
        (lambda: trel.Log.create(path, 1.5, 40), TypeError),
        (lambda: log.read("1"), TypeError),
        (lambda: trel.Log.open(path + "\0x"), ValueError),
    ]
    for call, kind in cases:
        with pytest.raises(kind):
            call()
    assert list(log) == []  # nothing of it reached the file


def test_closed_log_and_its_cursors(path):
    log = trel.Log.create(path, 10, 40)
    log.write("a\nb\nc")
    cursor = log.records()
    assert next(cursor).text == "a"
    log.close()
    assert log.closed and log.path is None
    with pytest.raises(ValueError):
        log.write("x")
    # The cursor keeps the file until it is done with it.
    assert [r.text for r in cursor] == ["b", "c"]
    cursor.close()
    with pytest.raises(ValueError):
        next(cursor)


def test_path_types(tmp_path):
    for p in (tmp_path / "a.log", str(tmp_path / "b.log"), bytes(tmp_path / "c\xff.log")):
        trel.Log.create(p, 10, 40).write("x")
        assert [r.text for r in trel.Log.open(p)] == ["x"]
    with pytest.raises(trel.Error) as info:
        trel.Log.open(tmp_path / "missing\udcff")
    assert info.value.filename.endswith("missing\udcff")


def test_damaged_file_reads_without_crashing(path):
    log = trel.Log.create(path, 200, 40)
    for i in range(150):
        log.write(f"record {i} " + "x" * (i % 90))
    log.close()
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        for off in range(200, size, 397):  # bytes of headers and texts alike
            f.seek(off)
            f.write(b"\xff[0\n")
    log = trel.Log.open(path)
    try:
        for kind in (log.records(), log.records(raw=True), log.messages()):
            for rec in kind:
                assert isinstance(rec.number, int)
    except trel.Error as e:
        assert e.code in (trel.TREL_ERR_NOT_LOG, trel.TREL_ERR_ERRNO, trel.TREL_SOF)


def record_text(n):
    # Every third record takes several lines.
    return f"record {n} " + ("abcdefghij" * 4 if n % 3 == 0 else "xyz")


def test_checksummed_log_marks_damage_and_cut_records(path):
    log = trel.Log.create(path, 60, 20, checksums=True)
    for n in range(30):
        log.write(record_text(n))
    data = bytearray(open(path, "rb").read())
    data[data.index(b"record 12 ") + 3] ^= 0x20  # record 12's only line
    cut = data.index(b"record 15 ")
    column = cut - (data.rindex(b"\n", 0, cut) + 1)
    data[data.index(b"\n", cut) + 1 + column + 3] ^= 0x20  # the text of record 15's second line
    open(path, "wb").write(data)
    recs = {r.number: r for r in trel.Log.open(path)}
    assert 12 not in recs
    assert recs[13].marks == trel.AFTER_DAMAGE and recs[13].text == record_text(13)
    assert recs[15].marks == trel.CUT and record_text(15).startswith(recs[15].text) \
        and recs[15].text != record_text(15)
    # The rest of record 15 was gone past too: the record after it says so.
    assert recs[16].marks == trel.AFTER_DAMAGE and recs[16].text == record_text(16)
    whole = set(range(30)) - {12, 13, 15, 16}
    assert all(recs[n].marks == 0 and recs[n].text == record_text(n) for n in whole)
    assert {m.number: m.marks for m in trel.Log.open(path).messages()}[13] == trel.AFTER_DAMAGE
    with pytest.raises(trel.Error) as info:  # read by number checks the line too
        trel.Log.open(path).read(12)
    assert info.value.errno == errno.EBADMSG


def test_checksummed_log_marks_the_oldest_record_a_tail(path):
    # Some count of records leaves the oldest line one of a record's later lines.
    for count in range(30, 60):
        log = trel.Log.create(path, 41, 20, checksums=True)
        for n in range(count):
            log.write(record_text(n))
        oldest = next(iter(log))
        if oldest.marks & trel.TAIL:
            break
    else:
        pytest.fail("no record count left a tail")
    assert oldest.marks == trel.TAIL
    assert record_text(oldest.number).endswith(oldest.text) and oldest.text != record_text(oldest.number)
    assert all(r.marks == 0 and r.text == record_text(r.number) for r in list(log)[1:])
