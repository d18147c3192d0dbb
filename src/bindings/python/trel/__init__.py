"""Circular log files of fixed size, shared by processes and threads.

    log = trel.Log.create("app.log", lines=1000, width=120)
    log.write("service started")
    log.write_msg(trel.LOG_DAEMON | trel.LOG_ERR, "sshd", "Connection closed")
    for rec in trel.Log.open("app.log"):
        print(rec.number, rec.text)

Every failure of the library raises trel.Error, with trel's result code in
.code (-1: a system call failed, .errno says why) and its text in .message.
"""
import errno
import logging
import os
import time

from . import _trel
from ._trel import Cursor, Error, Message, Record, error_str

__all__ = ["Log", "Handler", "Error", "Record", "Message", "Cursor", "error_str"]

# Result codes, by the C names.
for _name in dir(_trel):
    if _name.startswith("TREL_"):
        globals()[_name] = getattr(_trel, _name)
        __all__.append(_name)
if _trel.HAVE_MARKS:
    TAIL, CUT, AFTER_DAMAGE = _trel.TAIL, _trel.CUT, _trel.AFTER_DAMAGE
    __all__ += ["TAIL", "CUT", "AFTER_DAMAGE"]

# syslog(3)'s numbers: a priority is a facility | a severity.
LOG_EMERG, LOG_ALERT, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG = range(8)
FACILITIES = ("kern user mail daemon auth syslog lpr news uucp cron authpriv ftp ntp audit alert clock "
              "local0 local1 local2 local3 local4 local5 local6 local7").split()
for _i, _name in enumerate(FACILITIES):
    globals()["LOG_" + _name.upper()] = _i << 3
__all__ += ["LOG_" + n for n in "EMERG ALERT CRIT ERR WARNING NOTICE INFO DEBUG".split()]
__all__ += ["LOG_" + n.upper() for n in FACILITIES]

_TEXT, _RAW, _MESSAGE = 0, 1, 2


class Log(_trel.Log):
    """One open log. Closed by close(), by leaving a with block, or when
    dropped; records are iterated through a cursor that reads ahead."""

    @classmethod
    def create(cls, path, lines, width, checksums=False):
        """A new, empty log of `lines` lines that each hold `width` bytes of
        record text, open for reading and appending. An existing file is
        replaced."""
        log = cls()
        log._create(os.fsencode(path), lines, width, checksums)
        return log

    @classmethod
    def open(cls, path, write=False):
        """An existing log, for reading, or for reading and appending."""
        log = cls()
        log._open(os.fsencode(path), write)
        return log

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else ("rw" if self.writable else "ro")
        return f"<trel.Log {self.path!r} {state}>"

    def __iter__(self):
        return self.records()

    def records(self, start=None, raw=False):
        """The records from `start` (the oldest when None) to the newest one
        of now, as Record(number, text[, marks]); text is bytes when raw.
        Records overwritten before they were read are skipped (the cursor's
        lost counts them)."""
        return self._cursor(start, True, _RAW if raw else _TEXT)

    def messages(self, start=None):
        """The same records, parsed: Message(number, time, priority, facility,
        severity, tag, pid, text[, marks]). A plain record has None in every
        field but number and text."""
        return self._cursor(start, True, _MESSAGE)

    def follow(self, start=None, raw=False, messages=False, interval=0.1):
        """A generator of the records from `start` on (the next one to be
        appended when None) that waits for new ones, looking every
        `interval` seconds. Records overwritten before they were read are
        skipped."""
        # The start is taken now, not at the first next(): records appended
        # between the call and the first step are followed too.
        if start is None:
            try:
                start = (self.last() + 1) & 0xFFFFFFFF
            except Error as e:
                if e.code != TREL_NO_LINES:
                    raise
                start = 0
        cursor = self._cursor(start, False, _MESSAGE if messages else (_RAW if raw else _TEXT))
        return _follow(cursor, interval)


def _follow(cursor, interval):
    try:
        while True:
            yield from cursor
            time.sleep(interval)
    finally:
        cursor.close()


# logging's levels to severities: each level takes the severity of the
# highest standard level at or below it.
_SEVERITIES = ((logging.CRITICAL, LOG_CRIT), (logging.ERROR, LOG_ERR), (logging.WARNING, LOG_WARNING),
               (logging.INFO, LOG_INFO))


def severity(levelno):
    """The syslog severity of a logging level."""
    for level, sev in _SEVERITIES:
        if levelno >= level:
            return sev
    return LOG_DEBUG


class Handler(logging.Handler):
    """A logging handler that appends every record to an existing log as a
    message record: the level becomes the severity, the logger's name the
    tag, and the process id is recorded. Many processes may log into one
    log at once; a formatted record of several lines (a traceback) is one
    append of several message records."""

    def __init__(self, path, facility=LOG_USER, level=logging.NOTSET):
        if facility & 7 or not 0 <= facility <= LOG_LOCAL7:
            raise ValueError("facility must be one of trel.LOG_KERN ... trel.LOG_LOCAL7")
        super().__init__(level)
        self.path = path
        self.facility = facility
        self.log = Log.open(path, write=True)

    def emit(self, record):
        try:
            args = (self.facility | severity(record.levelno), record.name, self.format(record))
            try:
                self.log.write_msg(*args)
            except Error as e:
                # The log was re-created under the handler: open the new one.
                if e.errno != errno.ESTALE:
                    raise
                self.log.close()
                self.log = Log.open(self.path, write=True)
                self.log.write_msg(*args)
        except Exception:
            self.handleError(record)

    def close(self):
        self.acquire()
        try:
            self.log.close()
        finally:
            self.release()
        super().close()
