// Reading one record by number: interpolate its line between the oldest and
// newest record, walk to its first line, copy its lines out.
#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "trelGuards.h"
#include "trelInternal.h"
#include "trelLineBuffer.h"

namespace {

// Refreshes both ends. A handle that knew of no record looks again from the
// oldest end first, so appends made elsewhere since are seen. Returns 0, or
// the failure of a search that could not read a line.
int trelRefreshEnds(TrelLog* log, uint32_t* first, uint32_t* last) noexcept {
    const auto ok = [](int r) { return r == TREL_OK || r == TREL_NO_LINES; };
    int r;
    if (log->iEmpty) {
        if (!ok(r = trelFirstAbsRec(log, first))) return r;
        if (!ok(r = trelLastAbsRec(log, last))) return r;
    } else {
        if (!ok(r = trelLastAbsRec(log, last))) return r;
        if (!ok(r = trelFirstAbsRec(log, first))) return r;
    }
    return TREL_OK;
}

// A line header on the way to the record: an empty line means the record is
// not there (4); a back-end failure is passed on.
int trelNotThere(int r) noexcept { return r == TREL_NO_LINES ? TREL_EOF : r; }

struct MallocReserve {
    char** out;
};

char* trelMallocReserve(void* ctx, uint32_t, size_t bytes) noexcept {
    char* rec = static_cast<char*>(std::malloc(bytes));
    *static_cast<MallocReserve*>(ctx)->out = rec;
    return rec;
}

int trelBadMessage() noexcept {
    errno = EBADMSG;
    return TREL_ERR_ERRNO;
}

// The checksummed variant's search: back from the estimate to a sound line
// older than n, then forward to n's first line over damaged ones. Only this
// library writes the variant, so its logs have no gaps in the numbering: a
// newer number reached past damage means that n was among the damaged lines.
int trelFindChecked(TrelLog* log, const TrelEnds& ends, uint32_t n, uint32_t* first, uint32_t* reads) noexcept {
    const uint32_t N = log->iNumLines;
    const auto before = [N](uint32_t l) { return l == 0 ? N - 1 : l - 1; };
    const auto after = [N](uint32_t l) { return l + 1 == N ? 0 : l + 1; };
    TrelLineHeader h;
    uint32_t e = trelEstimateLine(log, ends, n);
    uint32_t from = log->iFirstLine;
    for (uint32_t step = 0; step < N; ++step, e = before(e)) {
        ++*reads;
        const int r = trelGetRecHeader(log, e, &h);
        if (r != TREL_OK && r != kTrelDamagedLine) return trelNotThere(r);
        if (r == TREL_OK && int32_t(h.iRecNum - n) < 0) {
            from = after(e);
            break;
        }
        if (e == log->iFirstLine) break;
    }
    bool damaged = false;
    e = from;
    for (uint32_t step = 0; step < N; ++step, e = after(e)) {
        ++*reads;
        const int r = trelGetRecHeader(log, e, &h);
        if (r == kTrelDamagedLine) {
            damaged = true;
        } else if (r != TREL_OK) {
            return trelNotThere(r);
        } else if (h.iRecNum == n) {
            // The scratch holds the line: a later line of n with its first
            // line gone is damage, unless it is the oldest line (a tail).
            if (!trelLineStartsRecord(log->pScratch, log->iTextFormat) && e != log->iFirstLine)
                return trelBadMessage();
            *first = e;
            return TREL_OK;
        } else if (int32_t(h.iRecNum - n) > 0) {
            return damaged ? trelBadMessage() : TREL_EOF;
        } else {
            damaged = false;  // the damage was an older record's
        }
        if (e == log->iLastLine) break;
    }
    return damaged ? trelBadMessage() : TREL_EOF;
}

}  // namespace

int trelReadEnds(TrelLog* log, TrelEnds* ends) noexcept {
    uint32_t F = 0, Z = 0;
    if (int r = trelRefreshEnds(log, &F, &Z)) return r;
    if (log->iEmpty) return TREL_EOF;
    int32_t M = int32_t(log->iLastLine - log->iFirstLine + 1);
    if (M <= 0) M = int32_t(log->iNumLines);
    ends->first = F;
    ends->last = Z;
    ends->count = Z - F + 1;
    ends->lines = uint32_t(M);
    return TREL_OK;
}

uint32_t trelEstimateLine(const TrelLog* log, const TrelEnds& ends, uint32_t n) noexcept {
    // 64-bit intermediate: exact for any 32-bit distance and line count.
    const uint64_t records = ends.count == 0 ? (uint64_t(1) << 32) : ends.count;
    return uint32_t((uint64_t(log->iFirstLine) + uint64_t(n - log->iFirstRec) * uint64_t(ends.lines) / records) %
                    log->iNumLines);
}

int trelFindRecord(TrelLog* log, const TrelEnds& ends, uint32_t n, uint32_t* first, uint32_t* reads) noexcept {
    if (int r = trelRecordInRange(ends, n)) return r;
    if (log->iTextFormat == kFormatTextCrc) return trelFindChecked(log, ends, n, first, reads);
    const uint32_t N = log->iNumLines;
    uint32_t e = trelEstimateLine(log, ends, n);

    TrelLineHeader h;
    ++*reads;
    if (int r = trelGetRecHeader(log, e, &h)) return trelNotThere(r);
    const bool backwards = int32_t(h.iRecNum - n) >= 0;
    const uint32_t stop = backwards ? log->iFirstLine : log->iLastLine;
    bool found = h.iRecNum == n;
    while (e != stop) {
        e = backwards ? (e == 0 ? N - 1 : e - 1) : (e + 1 == N ? 0 : e + 1);
        ++*reads;
        if (int r = trelGetRecHeader(log, e, &h)) return trelNotThere(r);
        if (backwards && int32_t(h.iRecNum - n) < 0) {
            e = (e + 1) % N;
            found = true;  // the line after an older one starts the first newer record
            break;
        }
        found = h.iRecNum == n;
        if (!backwards && found) break;
    }
    if (e == stop && !found) return backwards ? TREL_SOF : TREL_EOF;
    *first = e;
    return TREL_OK;
}

int trelCopyRecord(TrelLog* log, uint32_t line, unsigned char* buf, TrelReserveFn reserve, void* ctx,
                   TrelCopied* got, bool stopAtDamage) noexcept {
    Delegator& d = log->delegator;
    const uint32_t L = log->iLineLength;
    const int H = trelLineHeaderSize(log);
    const int D = trelDataBytes(log);
    uint32_t recNum = 0;
    char* rec = nullptr;
    size_t capacity = 0;  // data bytes the record may hold: its length field - 1
    size_t used = 0;
    got->anyEmpty = false;
    got->cut = false;
    got->startMark = true;

    // A record never covers more lines than the file has.
    uint32_t count = 0;
    for (; count < log->iNumLines; ++count, ++line) {
        if (int r = d.fnSeek(&d, long(trelAbsLineToPos(log, line)))) return r;
        if (int r = d.fnRead(&d, buf, L)) return r;
        // A record with a damaged line is not handed out as if it were whole.
        if (!trelLineSound(buf, log->iLineLength, log->iTextFormat)) {
            if (!stopAtDamage) return trelBadMessage();
            if (count == 0) return kTrelDamagedLine;
            got->cut = true;
            break;
        }
        TrelLineHeader h;
        trelDecodeLineHeader(buf, log->iTextFormat, &h);
        // In the checksummed variant a record's lines end where the next
        // record's first line begins.
        if (count > 0 && log->iTextFormat == kFormatTextCrc && trelLineStartsRecord(buf, log->iTextFormat)) {
            got->cut = true;
            break;
        }
        if (count == 0) {
            got->startMark = trelLineStartsRecord(buf, log->iTextFormat);
            recNum = h.iRecNum;
            capacity = h.iLength > 0 ? h.iLength - 1u : 0u;
            rec = reserve(ctx, recNum, capacity + 2);
            if (rec == nullptr) return TREL_ERR_NOMEM;
        } else if (h.iRecNum != recNum) {
            got->cut = true;
            break;  // its writer died part way; never join the next record
        }
        if (h.iRecNum == 0 && h.iLength == 0) got->anyEmpty = true;
        const size_t room = capacity - used;
        if (h.iLength > D + 1) {
            if (D - 2 <= 0) {
                ++count;
                got->cut = true;
                break;  // a continued line with no room for data
            }
            const size_t take = std::min(size_t(D - 2), room);
            std::memcpy(rec + used, buf + H, take);
            used += take;
            if (take < size_t(D - 2)) {
                ++count;
                got->cut = true;
                break;  // more than the record claims
            }
            continue;
        }
        const size_t dataBytes = h.iLength > 0 ? h.iLength - 1u : 0u;
        const size_t take = std::min(dataBytes, room);
        std::memcpy(rec + used, buf + H, take);
        used += take;
        if (used != capacity) got->cut = true;  // fewer bytes than the first line claims
        // The binary writer stores the newline after the data; the text
        // reader puts it in place of the fill.
        rec[used++] = (!log->iTextFormat && take == dataBytes) ? char(buf[H + take]) : '\n';
        rec[used] = '\0';
        got->recNum = recNum;
        got->lines = count + 1;
        got->length = used;
        return TREL_OK;
    }
    got->cut = true;  // no last line: the loop ran out of lines
    rec[used++] = '\n';
    rec[used] = '\0';
    got->recNum = recNum;
    got->lines = count;
    got->length = used;
    return TREL_OK;
}

extern "C" {

int trel_read_abs_rec(TrelLog* log, uint32_t n, char** out) {
    if (log == nullptr || out == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    if (!log->iOpen) return TREL_ERR_NOT_LOG;
    *out = nullptr;

    TrelEnds ends;
    if (int r = trelReadEnds(log, &ends)) return r;
    uint32_t e = 0, reads = 0;
    if (int r = trelFindRecord(log, ends, n, &e, &reads)) return r;

    LineBuffer lineBuffer(log->iLineLength);
    unsigned char* line = lineBuffer.get();
    if (line == nullptr) return TREL_ERR_NOMEM;
    MallocReserve ctx{out};
    TrelCopied got;
    const int r = trelCopyRecord(log, e, line, trelMallocReserve, &ctx, &got);
    if (r != TREL_OK) {
        // A record cut short by a failing back-end is never handed out.
        std::free(*out);
        *out = nullptr;
    }
    return r;
}

int trel_read_rec(TrelLog* log, uint32_t r, char** out) {
    if (log == nullptr || out == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int res = lock.result()) return res;
    int result = trel_read_abs_rec(log, r + log->iRecBase, out);
    if (result == TREL_EOF) {
        uint32_t f;
        if (trelFirstAbsRec(log, &f) == TREL_OK && r < f - log->iRecBase) result = TREL_SOF;
    }
    return result;
}

}  // extern "C"
