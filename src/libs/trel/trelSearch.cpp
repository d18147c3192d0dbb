// Finding the oldest and newest records from the record numbers alone:
// going forward, numbers stay or grow by one up to the newest record's last
// line; the line after it breaks the run.
#include "trelGuards.h"
#include "trelInternal.h"

namespace {

bool trelInRun(uint32_t earlier, uint32_t later) noexcept {
    return later == earlier || later == earlier + 1;
}

// A line the back-end could not read, as opposed to an empty one. The
// searches stop at it with its result: an answer guessed past it would send
// the next append over live records.
bool trelReadFailed(int r) noexcept { return r != TREL_OK && r != TREL_NO_LINES; }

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

}  // namespace

extern "C" {

int trel_first_abs_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;

    const uint32_t n = log->iNumLines;
    const uint32_t start = log->iFirstLine;
    TrelLineHeader h;
    const int got = n == 0 ? TREL_NO_LINES : trelGetRecHeader(log, start, &h);
    if (trelReadFailed(got)) return got;
    if (got != TREL_OK) {
        log->iEmpty = 1;
        log->iFirstLine = 0;
        log->iFirstRec = 0;
        *rec = 0;
        return TREL_NO_LINES;
    }

    uint32_t foundLine = start;
    uint32_t foundRec = h.iRecNum;
    bool cacheHolds = h.iRecNum == log->iFirstRec;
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
        for (uint32_t step = 1; step < n; ++step) {
            line = (line + 1) % n;
            TrelLineHeader next;
            const int r = trelGetRecHeader(log, line, &next);
            if (trelReadFailed(r)) return r;
            if (r != TREL_OK) {
                inGap = true;
                continue;
            }
            if (!inGap && trelInRun(prev, next.iRecNum)) {
                prev = next.iRecNum;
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

int trel_last_abs_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;

    const uint32_t n = log->iNumLines;
    TrelLineHeader h;
    const int got = log->iEmpty || n == 0 ? TREL_NO_LINES : trelGetRecHeader(log, log->iLastLine, &h);
    if (trelReadFailed(got)) return got;
    if (got != TREL_OK) {
        log->iEmpty = 1;
        log->iLastLine = 0;
        return TREL_NO_LINES;
    }
    uint32_t line = log->iLastLine;
    uint32_t num = h.iRecNum;
    // An empty line ends the run: the newest record's last line is the
    // current one.
    uint32_t step = 1;
    for (; step < n; ++step) {
        TrelLineHeader next;
        const uint32_t candidate = (line + 1) % n;
        const int r = trelGetRecHeader(log, candidate, &next);
        if (trelReadFailed(r)) return r;
        if (r != TREL_OK || !trelInRun(num, next.iRecNum)) break;
        line = candidate;
        num = next.iRecNum;
    }
    // A run over every line has no end: keep the line the walk began at, so
    // repeated searches do not creep backwards round the file.
    if (step == n && trelInRun(num, h.iRecNum)) {
        line = log->iLastLine;
        num = h.iRecNum;
    }
    log->iLastLine = line;
    *rec = num;
    return TREL_OK;
}

int trel_first_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    const int r = trel_first_abs_rec(log, rec);
    if (r == TREL_OK) *rec -= log->iRecBase;
    return r;
}

int trel_last_rec(TrelLog* log, uint32_t* rec) {
    if (log == nullptr || rec == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    const int r = trel_last_abs_rec(log, rec);
    if (r == TREL_OK) *rec -= log->iRecBase;
    return r;
}

int trel_reset_recs(TrelLog* log) {
    if (log == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    uint32_t first;
    const int r = trel_first_abs_rec(log, &first);
    if (r == TREL_OK)
        log->iRecBase = log->iFirstRec;
    else if (r == TREL_NO_LINES)
        log->iRecBase = 0;
    return r;
}

}  // extern "C"
