#!/usr/bin/env python3
"""Writes the example logs kept beside this script.

It appends records the way the library does (numbered lines, long records
continued over the next lines, wrapping over the oldest), so that each file
shows a log that has gone round: wrapped.log in the text variant, binary.log
in the binary variant with a multi-line record and an oldest record of which
only the end survives.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def text_line(rec, remaining, data, L, continued):
    head = "[%08x %04x ]" % (rec, remaining + 1)
    if continued:
        return (head + data).ljust(L - 3, ".") + " \\\n"
    return (head + data).ljust(L - 1, ".") + "\n"


def binary_line(rec, remaining, data, L, continued):
    head = struct.pack(">IHH", rec, remaining + 1, 0)
    if continued:
        return (head + data).ljust(L - 3, b"\0") + b" \\\n"
    return (head + data + b"\n").ljust(L, b"\0")


def append_all(records, N, D, make_line):
    lines = [None] * N
    nxt = 0
    for rec, text in enumerate(records):
        while text:
            carry = len(text) if len(text) <= D else D - 2
            lines[nxt] = make_line(rec, len(text), text[:carry], len(text) > D)
            text = text[carry:]
            nxt = (nxt + 1) % N
    return lines


def write_text(path, L, N, records, created=0x676d2a00):
    size = 85 + N * L
    header = "#!trel %08x %04x %08x \nCircular Log File trel circular log    - DO NOT EDIT \n" % (
        size, L, created)
    assert len(header) == 85
    empty = "[              ]" + "." * (L - 17) + "\n"
    lines = append_all(records, N, L - 17, lambda r, n, d, c: text_line(r, n, d, L, c))
    with open(path, "w") as f:
        f.write(header + "".join(l if l is not None else empty for l in lines))


def write_binary(path, L, N, records):
    size = 12 + N * L
    lines = append_all([r.encode() for r in records], N, L - 9,
                       lambda r, n, d, c: binary_line(r, n, d, L, c))
    with open(path, "wb") as f:
        f.write(struct.pack(">IIHH", 0x18675309, size, L, 0))
        f.write(b"".join(l if l is not None else b"\0" * L for l in lines))


if __name__ == "__main__":
    write_text(os.path.join(HERE, "wrapped.log"), 47, 8, [
        "2026-12-01 09:00:00 boot: trel demo host up",
        "2026-12-01 09:00:01 net: eth0 link up",
        "2026-12-01 09:00:02 sshd: listening on 0.0.0.0:22",
        "2026-12-01 09:05:13 cron: daily job started",
        "2026-12-01 09:05:14 cron: daily job finished in 0.8 s",
        "2026-12-01 09:12:40 disk: /var at 71%",
        "2026-12-01 09:30:00 app: request burst, 1200 requests per second for the last minute",
        "2026-12-01 09:31:00 app: back to normal",
        "2026-12-01 10:00:00 backup: snapshot 42 done",
    ])
    write_binary(os.path.join(HERE, "binary.log"), 32, 6, [
        "sensor online",
        "temperature=21.5C humidity=40% pressure=1013hPa",
        "door opened",
        "door closed",
        "temperature=22.0C humidity=41% pressure=1012hPa",
    ])
