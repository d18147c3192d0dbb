// Appending records: each newline-separated line of the text is one record,
// continued over as many lines as it needs, after the newest record.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "trelGuards.h"
#include "trelInternal.h"
#include "trelLineBuffer.h"

namespace {

// The most of a batch encoded before it is put in the map: within the
// second-level cache, so that the copy reads what was just encoded.
constexpr size_t kAppendRunBytes = 65536;

// Every line is checked before anything is written: a refused call writes
// nothing.
// Windows of the longest record's length, not lines: each line that ends
// by the last newline in a window starting at a line's start fits, and the
// next window starts after it.
bool trelFits(const TrelLog* log, const char* text, const char* end) noexcept {
    const size_t longest = trelLongestRecord(trelDataBytes(log), log->iNumLines);
    for (const char* p = text; size_t(end - p) > longest;) {
        const void* nl = memrchr(p, '\n', longest + 1);
        if (nl == nullptr) return false;
        p = static_cast<const char*>(nl) + 1;
    }
    return true;
}

}  // namespace

size_t trelLineSpan(const char* text, const char** next) noexcept {
    const char* nl = std::strchr(text, '\n');
    if (nl == nullptr) {
        *next = nullptr;
        return std::strlen(text);
    }
    *next = nl[1] != '\0' ? nl + 1 : nullptr;
    return size_t(nl - text);
}

namespace {

// The append under the write lock. With stored, counts the records that are
// whole in the file: a stream is flushed after each, as its buffer could
// otherwise reach the file only in part.
int trelAppendLocked(TrelLog* log, const char* text, uint32_t* stored) noexcept {
    if (log->iOpenFlags == O_RDONLY) return TREL_ERR_WRITE_PERM;
    FileLockGuard lock(log, TREL_LOCK_WRITE);
    if (int r = lock.result()) return r;
    if (!log->iOpen) return TREL_ERR_NOT_LOG;
    if (text == nullptr) text = "";
    const char* const end = text + std::strlen(text);
    if (!trelFits(log, text, end)) return TREL_ERR_LINE_TOO_LONG;

    Delegator& d = log->delegator;
    const size_t D = size_t(trelDataBytes(log));
    const uint32_t N = log->iNumLines;
    const uint32_t L = log->iLineLength;
    // Lines are encoded a run at a time and put in one go: on the map, per
    // line, the guard and the calls cost as much as the copy; on a stream,
    // one write(2) takes the run. A stream that counts records whole puts
    // and flushes each record as it ends. A run is sized to the text, so
    // that a one-record append stays on the stack.
    const bool mapped = trelIsMapped(&d);
    const size_t most = kAppendRunBytes / L > 0 ? kAppendRunBytes / L : 1;
    const size_t guess = size_t(end - text) / (D > 0 ? D : 1) + 1;
    const size_t run = guess < most ? guess : most;
    // After the lines, one byte a line: does a record end there?
    LineBuffer lineBuffer(run * (size_t(L) + 1));
    unsigned char* buf = lineBuffer.get();
    if (buf == nullptr) return TREL_ERR_NOMEM;
    unsigned char* const ends = buf + run * L;

    // A handle that knew of no record may be stale: others may have appended.
    // Where the newest record ends cannot be guessed: a search that could not
    // read a line ends the append before anything is written.
    uint32_t newest = 0;
    if (log->iEmpty)
        if (int r = trelFirstAbsRec(log, &newest); r != TREL_OK && r != TREL_NO_LINES) return r;
    uint32_t R = 0, next = 0;
    const int found = trelLastAbsRec(log, &newest);
    if (found != TREL_OK && found != TREL_NO_LINES) return found;
    if (found == TREL_OK) {
        R = newest + 1;
        next = log->iLastLine + 1 < log->iNumLines ? log->iLastLine + 1 : 0;
    }

    // A stream's lines are in the file only once flushed: after a failure the
    // cached end goes back to the last line known to be there, or the next
    // search would start from lines never written.
    uint32_t keptLast = log->iLastLine;
    int keptEmpty = log->iEmpty;
    const auto failed = [&](int r) {
        if (!mapped) {
            log->iLastLine = keptLast;
            log->iEmpty = keptEmpty;
        }
        return r;
    };
    const long start = long(trelHeaderSize(log->iTextFormat));
    // The run held in buf: `held` lines from line `heldFrom`. What a failed
    // put did write whole is the log's end, and its whole records count.
    size_t held = 0;
    uint32_t heldFrom = 0;
    // A process meets most pages of the map for the first time: each run's
    // pages are made ready in one call, but only those beyond the stretch
    // this handle made ready before, as a call over pages already mapped
    // costs about what it saves. Short runs leave the stretch as it is.
    const auto prepare = [&]() {
        if (d.iReadyLines >= N) return;
        uint64_t rel = (uint64_t(heldFrom) + N - d.iReadyFirst) % N;
        const bool joins = d.iReadyLines > 0 && rel <= d.iReadyLines;
        if (!joins) rel = 0;
        const uint64_t ready = joins ? d.iReadyLines : 0;
        if (rel + held <= ready) return;
        const uint64_t from = rel > ready ? rel : ready;
        if (!trelPrepareWrite(&d, size_t(start) + (size_t(heldFrom) + size_t(from - rel)) * L,
                              size_t(rel + held - from) * L))
            return;
        if (!joins) d.iReadyFirst = heldFrom;
        d.iReadyLines = uint32_t(rel + held < N ? rel + held : N);
    };
    const auto put = [&]() -> int {
        size_t done = 0;
        int r = 0;
        if (mapped) {
            prepare();
            r = trelMapPutLines(&d, size_t(start) + size_t(heldFrom) * L, buf, L, held, &done);
        } else if ((r = d.fnSeek(&d, start + long(heldFrom) * long(L))) == 0 &&
                   (r = d.fnWrite(&d, buf, held * L)) == 0) {
            done = held;  // in the stream's buffer or the file: a failure later goes back to keptLast
        }
        if (done > 0) {
            log->iEmpty = 0;
            log->iLastLine = heldFrom + uint32_t(done) - 1;
        }
        if (stored != nullptr && mapped)
            for (size_t i = 0; i < done; ++i) *stored += ends[i];
        held = 0;
        return r;
    };
    // Lines are stepped through, not divided: a batch of records is many lines.
    for (const char* line = text; line != nullptr;) {
        const char* data = line;
        size_t remaining = trelLineSpan(line, end, &line);
        if (remaining == 0) continue;  // takes no number: no gap in the numbering
        bool first = true;
        while (remaining > 0) {
            const size_t carry = remaining <= D ? remaining : D - kContinuedLoss;
            if (held == 0) heldFrom = next;
            trelEncodeLine(buf + held * L, uint16_t(L), log->iTextFormat, R, remaining, data, carry, first);
            first = false;
            data += carry;
            remaining -= carry;
            ends[held++] = remaining == 0;
            next = next + 1 < N ? next + 1 : 0;
            // A run is contiguous in the file: it ends at the wrap.
            if (held == run || next == 0)
                if (put() != 0) return failed(TREL_ERR_ERRNO);
        }
        ++R;
        if (stored != nullptr && !mapped) {
            if (held > 0 && put() != 0) return failed(TREL_ERR_ERRNO);
            if (int r = d.fnFlush(&d)) return failed(r);
            ++*stored;
            keptLast = log->iLastLine;
            keptEmpty = log->iEmpty;
        }
    }
    if (held > 0 && put() != 0) return failed(TREL_ERR_ERRNO);
    if (int r = d.fnFlush(&d)) return failed(r);
    if (log->iLocal) futimens(log->iFd, nullptr);
    return TREL_OK;
}

}  // namespace

int trelWriteRecords(TrelLog* log, const char* text, uint32_t* stored) noexcept {
    if (stored != nullptr) *stored = 0;
    if (log == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    int r = trelAppendLocked(log, text, stored);
    // After the file lock, so that other writers do not wait for the disk.
    // What a failed append did write is synced too; its failure is the result.
    if (r == TREL_OK || trelIsDirty(&log->delegator)) {
        const int failure = errno;
        const int synced = trelSyncAfterAppend(log);
        if (r == TREL_OK) return synced;
        errno = failure;
    }
    return r;
}

extern "C" int trel_write_rec(TrelLog* log, const char* text) { return trelWriteRecords(log, text, nullptr); }
