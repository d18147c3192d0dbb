// Finding the oldest and newest records from the record numbers alone:
// going forward, numbers stay or grow by one up to the newest record's last
// line; the line after it breaks the run.
#include "trelGuards.h"
#include "trelInternal.h"

namespace {

bool trelInRun(uint32_t earlier, uint32_t later) noexcept {
    return later == earlier || later == earlier + 1;
}

// In one run across `damaged` damaged lines (checksummed variant): each may
// have held a record of its own, so the number may grow by that many more.
bool trelInRunAcross(uint32_t earlier, uint32_t later, uint32_t damaged) noexcept {
    return trelInRun(earlier, later) || (damaged > 0 && later - earlier - 1 < damaged + 1 && later != earlier);
}

// A line the back-end could not read, as opposed to an empty one. The
// searches stop at it with its result: an answer guessed past it would send
// the next append over live records.
// A damaged line of the checksummed variant is neither: the searches go
// past it as if it were not there.
bool trelReadFailed(int r) noexcept { return r != TREL_OK && r != TREL_NO_LINES && r != kTrelDamagedLine; }

// Does the line before `line` continue into it (1, or 0)? Used to confirm a
// cached oldest line that no search has yet found for itself.
int trelContinuesFromBefore(TrelLog* log, uint32_t line, uint32_t num) noexcept {
    if (log->iNumLines < 2) return 0;
    TrelLineHeader h;
    const uint32_t before = (line + log->iNumLines - 1) % log->iNumLines;
    const int r = trelGetRecHeader(log, before, &h);
    if (trelReadFailed(r)) return r;
    return r == TREL_OK && trelInRun(h.iRecNum, num) ? 1 : 0;
}

// The lines one record can cover: a record holds at most 65534 bytes.
uint32_t trelMaxRecordLines(const TrelLog* log) noexcept {
    const int D = trelDataBytes(log);
    return D >= 3 ? 2u + 65534u / uint32_t(D - 2) : 1u;
}

// The first line in (lo, hi] for which `pred` holds, given that it fails at
// lo, holds at hi, and changes once in between; false when a line cannot be
// read (or is empty).
template <class Pred>
bool trelBisect(TrelLog* log, uint32_t lo, uint32_t hi, Pred pred, uint32_t* found) noexcept {
    while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        TrelLineHeader h;
        if (trelGetRecHeader(log, mid, &h) != TREL_OK) return false;
        (pred(h.iRecNum) ? hi : lo) = mid;
    }
    *found = hi;
    return true;
}

}  // namespace

// Finds both ends of a log the library wrote (one run of numbers with one
// break, or a run from line 0 followed by empty lines) by bisection over the
// record numbers, reading O(log N) line headers. On such logs the answer is
// the one the walks give; on a log of any other shape it gives up (false),
// or settles on a break that passes its checks, which may be another break
// than the walk would find.
bool trelBisectEnds(TrelLog* log, uint32_t* firstLine, uint32_t* firstRec, uint32_t* lastLine) noexcept {
    const uint32_t N = log->iNumLines;
    const uint32_t R = trelMaxRecordLines(log);
    if (N < 16) return false;  // the walk is as cheap
    TrelLineHeader head, tail;
    if (trelGetRecHeader(log, 0, &head) != TREL_OK) return false;
    const uint32_t x = head.iRecNum;
    const int t = trelGetRecHeader(log, N - 1, &tail);
    if (trelReadFailed(t)) return false;

    if (t == TREL_NO_LINES) {
        // Not yet full: written lines, then empty ones to the end.
        uint32_t lo = 0, hi = N - 1;
        while (hi - lo > 1) {
            const uint32_t mid = lo + (hi - lo) / 2;
            TrelLineHeader h;
            const int r = trelGetRecHeader(log, mid, &h);
            if (trelReadFailed(r)) return false;
            (r == TREL_NO_LINES ? hi : lo) = mid;
        }
        const uint32_t k = hi;  // the first empty line
        TrelLineHeader last;
        if (trelGetRecHeader(log, k - 1, &last) != TREL_OK) return false;
        if (last.iRecNum - x >= k) return false;  // more numbers than lines: not one run
        *firstLine = 0;
        *firstRec = x;
        *lastLine = k - 1;
        return true;
    }

    const uint32_t y = tail.iRecNum;
    uint32_t b = 0;
    if (!trelInRun(y, x)) {
        b = 0;  // the break lies at the end of the file
    } else {
        // Lines [0, b) hold the newer records, numbers x and up; [b, N) the
        // older ones, up to y, which is x - 1 or x itself when a record runs
        // over the end of the file. Lines that carry x at the start of the
        // file come first, within one record's length when y is x.
        const auto key = [x](uint32_t v) { return int32_t(v - x); };
        uint32_t hiJ = N - 1;
        if (y == x) {
            if (N <= 2 * R + 2) return false;
            hiJ = R + 1;
            TrelLineHeader h;
            if (trelGetRecHeader(log, hiJ, &h) != TREL_OK || key(h.iRecNum) == 0) return false;
        }
        uint32_t j1 = 0;  // the first line not carrying x
        if (!trelBisect(log, 0, hiJ, [&](uint32_t v) { return key(v) != 0; }, &j1)) return false;
        TrelLineHeader h;
        if (trelGetRecHeader(log, j1, &h) != TREL_OK) return false;
        if (key(h.iRecNum) <= 0) {
            b = j1;
        } else if (!trelBisect(log, j1, N - 1, [&](uint32_t v) { return key(v) <= 0; }, &b)) {
            return false;
        }
    }
    // Confirm: a break between the newest line and the oldest, and no more
    // numbers between them than there are lines.
    const uint32_t newest = b == 0 ? N - 1 : b - 1;
    TrelLineHeader before, after;
    if (trelGetRecHeader(log, newest, &before) != TREL_OK || trelGetRecHeader(log, b, &after) != TREL_OK)
        return false;
    if (trelInRun(before.iRecNum, after.iRecNum) || before.iRecNum - after.iRecNum >= N) return false;
    *firstLine = b;
    *firstRec = after.iRecNum;
    *lastLine = newest;
    return true;
}

int trelFirstAbsRec(TrelLog* log, uint32_t* rec) noexcept {
    const uint32_t n = log->iNumLines;
    uint32_t start = log->iFirstLine;
    TrelLineHeader h;
    int got = n == 0 ? TREL_NO_LINES : trelGetRecHeader(log, start, &h);
    bool startDamaged = false;
    for (uint32_t step = 1; got == kTrelDamagedLine; ++step) {
        // The oldest line is damaged: the oldest sound line after it is the
        // answer, or the walk from it finds the break.
        startDamaged = true;
        if (step >= n) {
            got = TREL_NO_LINES;
            break;
        }
        start = (start + 1) % n;
        got = trelGetRecHeader(log, start, &h);
    }
    if (trelReadFailed(got)) return got;
    if (got != TREL_OK) {
        log->iEmpty = 1;
        log->iFirstLine = 0;
        log->iFirstRec = 0;
        *rec = 0;
        return TREL_NO_LINES;
    }

    // Right after opening the cache is a guess: bisect for both ends first.
    uint32_t bisectFirst, bisectRec, bisectLast;
    if (!log->iFirstChecked && !startDamaged && start == 0 && log->iFirstRec == 0 && log->iLastLine == 0 &&
        trelBisectEnds(log, &bisectFirst, &bisectRec, &bisectLast)) {
        log->iEmpty = 0;
        log->iFirstLine = bisectFirst;
        log->iFirstRec = bisectRec;
        log->iLastLine = bisectLast;
        log->iFirstChecked = 1;
        *rec = bisectRec;
        return TREL_OK;
    }

    uint32_t foundLine = start;
    uint32_t foundRec = h.iRecNum;
    bool cacheHolds = h.iRecNum == log->iFirstRec && !startDamaged;
    if (cacheHolds && !log->iFirstChecked) {
        const int before = trelContinuesFromBefore(log, start, h.iRecNum);
        if (before < 0) return before;
        cacheHolds = before == 0;
    }
    if (!cacheHolds) {
        // Walk to the first line after a break. Past empty lines the next
        // written line is the oldest; a run over every line leaves the start
        // line as the answer.
        uint32_t line = start;
        uint32_t prev = h.iRecNum;
        bool inGap = false;
        uint32_t damaged = 0;
        for (uint32_t step = 1; step < n; ++step) {
            line = (line + 1) % n;
            TrelLineHeader next;
            const int r = trelGetRecHeader(log, line, &next);
            if (trelReadFailed(r)) return r;
            if (r == kTrelDamagedLine) {
                ++damaged;
                continue;
            }
            if (r != TREL_OK) {
                inGap = true;
                continue;
            }
            if (!inGap && trelInRunAcross(prev, next.iRecNum, damaged)) {
                prev = next.iRecNum;
                damaged = 0;
                continue;
            }
            foundLine = line;
            foundRec = next.iRecNum;
            break;
        }
    }
    log->iEmpty = 0;
    log->iFirstLine = foundLine % n;
    log->iFirstRec = foundRec;
    log->iFirstChecked = 1;
    *rec = foundRec;
    return TREL_OK;
}

int trelLastAbsRec(TrelLog* log, uint32_t* rec) noexcept {
    const uint32_t n = log->iNumLines;
    TrelLineHeader h;
    uint32_t begin = log->iLastLine;
    int got = log->iEmpty || n == 0 ? TREL_NO_LINES : trelGetRecHeader(log, begin, &h);
    for (uint32_t step = 1; got == kTrelDamagedLine; ++step) {
        // The newest line is damaged: walk on from the sound line before it.
        if (step >= n) {
            got = TREL_NO_LINES;
            break;
        }
        begin = (begin + n - 1) % n;
        got = trelGetRecHeader(log, begin, &h);
    }
    if (trelReadFailed(got)) return got;
    if (got != TREL_OK) {
        log->iEmpty = 1;
        log->iLastLine = 0;
        return TREL_NO_LINES;
    }
    uint32_t line = begin;
    uint32_t num = h.iRecNum;
    // An empty line ends the run: the newest record's last line is the
    // current one. Damaged lines are stepped over.
    uint32_t step = 1;
    uint32_t probe = line;
    uint32_t damaged = 0;
    for (; step < n; ++step) {
        TrelLineHeader next;
        probe = (probe + 1) % n;
        const int r = trelGetRecHeader(log, probe, &next);
        if (trelReadFailed(r)) return r;
        if (r == kTrelDamagedLine) {
            ++damaged;
            continue;
        }
        if (r != TREL_OK || !trelInRunAcross(num, next.iRecNum, damaged)) break;
        line = probe;
        num = next.iRecNum;
        damaged = 0;
    }
    // A run over every line has no end: keep the line the walk began at, so
    // repeated searches do not creep backwards round the file.
    if (step == n && trelInRun(num, h.iRecNum)) {
        line = begin;
        num = h.iRecNum;
    }
    log->iLastLine = line;
    *rec = num;
    return TREL_OK;
}

int trelResetRecs(TrelLog* log) noexcept {
    uint32_t first;
    const int r = trelFirstAbsRec(log, &first);
    if (r == TREL_OK)
        log->iRecBase = log->iFirstRec;
    else if (r == TREL_NO_LINES)
        log->iRecBase = 0;
    return r;
}

extern "C" {

int trel_first_abs_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    return trelFirstAbsRec(log, rec);
}

int trel_last_abs_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    return trelLastAbsRec(log, rec);
}

int trel_first_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    const int r = trelFirstAbsRec(log, rec);
    if (r == TREL_OK) *rec -= log->iRecBase;
    return r;
}

int trel_last_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    const int r = trelLastAbsRec(log, rec);
    if (r == TREL_OK) *rec -= log->iRecBase;
    return r;
}

int trel_reset_recs(TrelLog* log) {
    if (log == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    return trelResetRecs(log);
}

}  // extern "C"
