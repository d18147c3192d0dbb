// A cursor over consecutive records: one mutex hold and one read lock fill a
// bounded batch, handed out one record at a time. Every record is what a read
// by its number would give at the time of the batch: the next record is taken
// from the line after the last one, and only when a read's own search would
// land there too; otherwise the read's search runs for it.
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "trelGuards.h"
#include "trelInternal.h"
#include "trelLineBuffer.h"

namespace {

constexpr size_t kBatchBytes = kCursorBatchBytes;
constexpr uint32_t kBatchRecords = kCursorBatchRecords;
constexpr uint32_t kBatchLineReads = kCursorBatchLineReads;

// Laid out as the record handed out, so that a batch goes out with one copy.
// The arena stays put once it holds a record.
struct Slot {
    const char* text;
    size_t length;
    uint32_t rec;
    unsigned flags;  // TREL_REC_*
};
static_assert(sizeof(Slot) == sizeof(TrelCursorRecord) && offsetof(Slot, text) == offsetof(TrelCursorRecord, text) &&
              offsetof(Slot, length) == offsetof(TrelCursorRecord, length) &&
              offsetof(Slot, rec) == offsetof(TrelCursorRecord, rec) &&
              offsetof(Slot, flags) == offsetof(TrelCursorRecord, flags));
// Lines read ahead that hold no NUL: their texts need no look for one.
constexpr unsigned kSlotNulFree = 1u << 31;

// TREL_REC_NUL when a text not known free of NULs holds one.
inline unsigned trelNulFlag(const unsigned char* text, size_t length, unsigned nulFree) noexcept {
    return nulFree == 0 && std::memchr(text, 0, length) != nullptr ? TREL_REC_NUL : 0u;
}

}  // namespace

struct TrelCursor {
    TrelLog* log;
    uint32_t next;        // the number the cursor is at
    uint32_t batchFirst;  // the number of slots[0]
    uint32_t count;       // records in the batch
    uint32_t index;       // the next of them to hand out
    char* arena;          // their texts, each with its NUL
    size_t capacity;
    size_t used;
    // Where the last batch's last record stood: the next batch starts from
    // there when it still does, without a search.
    bool carried;
    uint32_t carryRec;
    uint32_t carryLine;
    uint32_t carryLines;
    // The records from orderedRec on, from orderedLine on, were taken in
    // order, by this batch and those before it (see trelLandsInOrder).
    bool orderedValid;
    uint32_t orderedRec;
    uint32_t orderedLine;
    uint32_t orderedEndRec;  // the number on the last line scanned in order
    uint32_t orderedEndLine;
    unsigned char* scan;     // lines scanned for their order (null until needed)
    uint32_t generation;  // the handle's open count when the batch was read
    unsigned lastFlags;   // of the record handed out last
    Slot slots[kBatchRecords];
};

namespace {

struct ArenaReserve {
    TrelCursor* cursor;
    bool checkNum;    // decline a record whose first line carries another number
    uint32_t expect;
    bool declined;    // a number other than expect
    bool full;        // no room left in this batch
};

char* trelArenaReserve(void* ctx, uint32_t recNum, size_t bytes) noexcept {
    auto* a = static_cast<ArenaReserve*>(ctx);
    TrelCursor* c = a->cursor;
    if (a->checkNum && recNum != a->expect) {
        a->declined = true;
        return nullptr;
    }
    if (c->used + bytes > c->capacity) {
        if (c->count > 0) {
            a->full = true;
            return nullptr;
        }
        // The batch's first record may be longer than a whole batch.
        char* grown = static_cast<char*>(std::realloc(c->arena, bytes));
        if (grown == nullptr) return nullptr;
        c->arena = grown;
        c->capacity = bytes;
    }
    return c->arena + c->used;
}

void trelCommit(TrelCursor* c, const TrelCopied& got, uint32_t rec, unsigned flags = 0) noexcept {
    if (got.cut) flags |= TREL_REC_CUT;
    const char* const text = c->arena + c->used;
    c->slots[c->count++] = Slot{text, got.length, rec, flags | trelNulFlag(reinterpret_cast<const unsigned char*>(text), got.length, 0)};
    c->used += got.length + 1;
}

// Offset of a line from the oldest line, going forward.
uint32_t trelFromOldest(const TrelLog* log, uint32_t line) noexcept {
    const uint32_t first = log->iFirstLine;
    return line >= first ? line - first : line + log->iNumLines - first;
}

// The estimate a read makes for consecutive numbers, without a division per
// number: the quotient and remainder of (n - iFirstRec) * M / K move on by
// those of M / K.
class Estimate {
    friend struct AheadRun;

public:
    Estimate(const TrelLog* log, const TrelEnds& ends, uint32_t n) noexcept
        : first_(log->iFirstLine), lines_(log->iNumLines),
          records_(ends.count == 0 ? (uint64_t(1) << 32) : ends.count),
          stepQuot_(uint64_t(ends.lines) / records_), stepRem_(uint64_t(ends.lines) % records_) {
        const uint64_t q = uint64_t(n - log->iFirstRec) * ends.lines;
        quot_ = q / records_;
        rem_ = q % records_;
    }
    void next() noexcept {
        quot_ += stepQuot_;
        rem_ += stepRem_;
        if (rem_ >= records_) {
            rem_ -= records_;
            ++quot_;
        }
    }
    // In range the quotient is below M <= N: one subtraction reduces it.
    uint32_t line() const noexcept {
        const uint64_t at = first_ + quot_;
        return uint32_t(at < lines_ ? at : at - lines_ < lines_ ? at - lines_ : at % lines_);
    }

private:
    uint64_t first_, lines_, records_, stepQuot_, stepRem_;
    uint64_t quot_ = 0, rem_ = 0;
};

// Record n was copied from `lines` lines at `line`, right after a record
// whose `prevLines` lines carry an older number: would a read of n, whose
// estimate is line e, find its first line at `line`? It would when the
// estimate lands on n's lines (it walks back to the older line) or on the
// previous record's (it walks forward to n), and no stop line of those walks
// lies between.
inline __attribute__((always_inline)) bool trelReadWouldLand(const TrelLog* log, uint32_t e, uint32_t line, uint32_t lines, uint32_t prevLines) noexcept {
    const uint64_t at = trelFromOldest(log, line);
    const uint64_t from = trelFromOldest(log, e);
    if (from >= at && from < at + lines) return true;
    if (from < at && from + prevLines >= at) {
        const uint32_t stop = trelFromOldest(log, log->iLastLine);
        return stop < from || stop >= at;
    }
    return false;
}

// Does a record's later line carry its number (digits, as trelHexWord gives
// them) and the length field lengthWord, and the line before it end in the
// continuation (and, checksummed, is it marked and sound)?
template <int Format>
inline __attribute__((always_inline)) bool trelLaterLineFits(const unsigned char* later, uint32_t L, uint64_t digits,
                                                             uint32_t lengthWord, const uint8_t* sound,
                                                             const unsigned char* soundBase) noexcept {
    if (trelLoadWord(later + kLineRecField) != digits || later[kLineRecEnd] != ' ' || later[kLineLenEnd] != ' ' ||
        trelLoadWord32(later + kLineLenField) != lengthWord ||
        std::memcmp(later - kContinuationSize, kContinuation, kContinuationSize) != 0)
        return false;
    if constexpr (Format == kFormatTextCrc) {
        if (later[kLineOpen] != kLaterMark || !sound[(later - soundBase) / L]) return false;
    }
    return true;
}

// A record of `lines` lines read ahead at `at`, `bytes` of data, whose first
// line was judged: when each later line carries its number (digits, as
// trelHexWord gives them) and what is left of it, each line but the last
// ends in the continuation (and, checksummed, each is marked and sound), its
// data is moved together behind the first line's header and ended with its
// newline and NUL. False, with nothing changed, otherwise. Out of line: the
// run's loop keeps its registers for the one-line records.
template <int Format>
__attribute__((noinline)) bool trelJoinLines(unsigned char* at, uint32_t L, uint32_t per, uint64_t digits,
                                             uint32_t bytes, uint32_t lines, const uint8_t* sound,
                                             const unsigned char* soundBase) noexcept {
    constexpr size_t H = size_t(trelLineHeaderBytes(Format));
    uint32_t left = bytes;
    for (uint32_t j = 1; j < lines; ++j) {
        const unsigned char* later = at + size_t(j) * L;
        left -= per;
        if (!trelLaterLineFits<Format>(later, L, digits, trelHexWord4(uint16_t(left + 1)), sound, soundBase))
            return false;
    }
    unsigned char* to = at + H + per;
    left = bytes - per;
    for (uint32_t j = 1; j < lines; ++j) {
        const uint32_t chunk = j + 1 == lines ? left : per;
        std::memmove(to, at + size_t(j) * L + H, chunk);
        to += chunk;
        left -= chunk;
    }
    to[0] = '\n';
    to[1] = '\0';
    return true;
}

// The lines read ahead mostly hold text records of one line, or of a few
// (continued lines and the rest), each the next number on the next line: taken
// here with everything in registers, since every store into the arena would
// otherwise make the compiler reload the counters. Stops before the first
// line that the general path must judge, with nothing of it consumed.
struct AheadRun {
    uint32_t count;
    size_t used;
    uint32_t reads;
    uint32_t n;
    uint32_t line;       // the first line of record n
    uint32_t lastLines;  // and how many it takes
    Estimate estimate;
    // Where a read lands by the order of the lines alone (trelLandsInOrder),
    // as distances from the oldest line.
    uint32_t orderedFrom;
    uint32_t orderedTo;

    // Out of line: its own registers, not the batch loop's. Format is
    // kFormatText or kFormatTextCrc; sound[] holds the checks of the
    // checksummed lines read ahead from soundBase on.
    template <int Format>
    __attribute__((noinline)) void extend(TrelCursor* c, const TrelLog* log, const TrelEnds& ends, uint32_t& ahead,
                                          unsigned aheadNulFree, const uint8_t* sound,
                                          const unsigned char* soundBase) noexcept {
        const uint32_t N = log->iNumLines;
        const uint32_t L = log->iLineLength;
        const uint32_t first = log->iFirstLine;
        constexpr size_t H = size_t(trelLineHeaderBytes(Format));
        const uint32_t D = uint32_t(trelDataBytesFor(L, Format));
        // A continued line holds this much, then the continuation.
        const uint32_t per = D > uint32_t(kContinuedLoss) ? D - uint32_t(kContinuedLoss) : 0;
        const auto fromOldest = [=](uint32_t l) { return l >= first ? l - first : l + N - first; };
        const uint32_t stop = fromOldest(log->iLastLine);
        // The lines the batch's bounds still let a record start on, and the
        // records they let in.
        uint32_t lineLimit = ahead;
        lineLimit = std::min(lineLimit, used < kBatchBytes ? uint32_t((kBatchBytes - used + L - 1) / L) : 0u);
        lineLimit = std::min(lineLimit, reads < kBatchLineReads ? kBatchLineReads - reads : 0u);
        uint32_t recLimit = count < kBatchRecords ? kBatchRecords - count : 0u;
        // The numbers after n within the ends, without a test per number
        // (n is within them; none are taken here when they cover 2^32).
        recLimit = std::min(recLimit, trelRecordInRange(ends, n) == TREL_OK && ends.count != 0 ? ends.last - n : 0u);

        unsigned char* const arena = reinterpret_cast<unsigned char*>(c->arena);
        unsigned char* at = arena + used;
        Slot* slot = c->slots + count;
        const unsigned nulFree = aheadNulFree;
        // A read's estimate for each number, as a distance from the oldest
        // line (the line itself is that distance past iFirstLine).
        uint64_t quot = estimate.quot_, rem = estimate.rem_;
        const uint64_t stepQuot = estimate.stepQuot_, stepRem = estimate.stepRem_, records = estimate.records_;
        uint32_t to = fromOldest(line);
        uint32_t prevLines = lastLines;
        uint32_t num = n;
        uint64_t digits = trelHexWord(num + 1);
        // The last length field's bytes and value: four NULs, which would
        // give 0, are never taken.
        uint32_t lengthWord = 0, length = 0;
        // The lines a record of linesLength takes and, when two, the
        // second's length field.
        uint32_t linesLength = 0, linesOf = 0, restWord = 0;
        // The bounds as addresses, which the loop keeps anyway: fewer
        // counters to keep in registers.
        unsigned char* const start = at;
        const unsigned char* const lineEnd = at + size_t(lineLimit) * L;   // no record starts here
        const unsigned char* const aheadEnd = at + size_t(ahead) * L;      // the lines read
        const Slot* const slotEnd = slot + recLimit;
        for (;;) {
            // Records of one line, the loop kept lean: the previous record
            // is taken for one line too, which only ever declines more.
            bool several = false;
            uint32_t following = to + prevLines;  // the next record's first line
            if (following >= N) following -= N;
            // Records of one line each, one line of lines in use per record:
            // a read's estimate moves on one line a number, as the lines do,
            // so when a read of the next number lands on its own line, a read
            // of every one-line record after it does too, and its estimate
            // needs no look. This loop takes no line that the one after it
            // would not, and leaves the line it stops at to that one.
            if (stepQuot == 1 && stepRem == 0 && (quot + 1) % N == following) {
                unsigned char* const runFrom = at;
                while (at < lineEnd && slot < slotEnd) {
                    if (trelLoadWord(at + kLineRecField) != digits || at[kLineRecEnd] != ' ' || at[kLineLenEnd] != ' ')
                        break;
                    if constexpr (Format == kFormatTextCrc) {
                        if (at[kLineOpen] != kStartMark || !sound[(at - soundBase) / L]) break;
                    }
                    uint32_t word;
                    std::memcpy(&word, at + kLineLenField, sizeof word);
                    if (word != lengthWord) {
                        if (!trelHexField<4>(at + kLineLenField, &length)) break;
                        lengthWord = word;
                    }
                    if (length == 0 || length > D) break;
                    at[H + length - 1] = '\n';
                    at[H + length] = '\0';
                    ++num;
                    *slot++ = Slot{reinterpret_cast<const char*>(at + H), length, num, 0};
                    digits = trelNextHexWord(digits, num + 1);
                    at += L;
                }
                if (at != runFrom) {
                    const uint32_t k = uint32_t(size_t(at - runFrom) / L);  // at most the lines read ahead, < N
                    quot += k;
                    uint32_t last = following + (k - 1);  // below 2N
                    if (last >= N) last -= N;
                    to = last;
                    prevLines = 1;
                    following = last + 1 == N ? 0 : last + 1;
                }
            }
            while (at < lineEnd && slot < slotEnd) {
                const uint32_t m = num + 1;
                // "[" 8 digits " " 4 digits " ", the digits lowercase as written.
                if (trelLoadWord(at + kLineRecField) != digits || at[kLineRecEnd] != ' ' || at[kLineLenEnd] != ' ')
                    break;
                if constexpr (Format == kFormatTextCrc) {
                    if (at[kLineOpen] != kStartMark || !sound[(at - soundBase) / L]) break;
                }
                uint32_t word;
                std::memcpy(&word, at + kLineLenField, sizeof word);
                if (word != lengthWord) {
                    if (!trelHexField<4>(at + kLineLenField, &length)) break;
                    lengthWord = word;
                }
                // At most D bytes: its NUL falls inside the line. A full line
                // is the general path's, which decodes the next line first.
                if (length == 0) break;
                if (length > D) {
                    several = length > D + 1;
                    break;
                }
                uint64_t q = quot + stepQuot, rr = rem + stepRem;
                if (rr >= records) {
                    rr -= records;
                    ++q;
                }
                // Where a read of m lands (trelReadWouldLand for one-line
                // records): on its line, or on the line before when that is
                // not the stop line.
                const uint32_t next = following;
                const uint64_t from = q < N ? q : q % N;
                if (from != next && !(from + 1 == next && stop != from) &&
                    !(from < next ? from >= orderedFrom : from <= orderedTo))
                    break;
                at[H + length - 1] = '\n';
                at[H + length] = '\0';
                *slot++ = Slot{reinterpret_cast<const char*>(at + H), length, m, 0};
                num = m;
                quot = q;
                rem = rr;
                to = next;
                prevLines = 1;
                following = next + 1 == N ? 0 : next + 1;
                digits = trelNextHexWord(digits, m + 1);
                at += L;
            }
            if (!several || !(at < lineEnd && slot < slotEnd)) break;
            // A record of several lines, all read ahead, as its writer left
            // them: continued lines of `per` bytes and the rest.
            const uint32_t m = num + 1;
            const uint32_t bytes = length - 1;
            if (per == 0) break;
            // One division a length: a log's long records are often of a few sizes.
            if (length != linesLength) {
                linesOf = 1 + (bytes - D + per - 1) / per;
                linesLength = length;
                restWord = linesOf == 2 ? trelHexWord4(uint16_t(bytes - per + 1)) : 0;
            }
            const uint32_t lines = linesOf;
            if (size_t(aheadEnd - at) < size_t(lines) * L) break;
            uint64_t q = quot + stepQuot, rr = rem + stepRem;
            if (rr >= records) {
                rr -= records;
                ++q;
            }
            // Where a read of m lands (trelReadWouldLand): on its lines, or
            // on the last record's when the stop line does not lie between.
            uint32_t next = to + prevLines;
            if (next >= N) next -= N;
            const uint64_t from = q < N ? q : q % N;
            const bool own = from >= next && from < next + lines;
            const bool behind = from < next && from + prevLines >= next && (stop < from || stop >= next);
            if (!own && !behind && !(from < next ? from >= orderedFrom : from <= orderedTo)) break;
            if (lines == 2) {
                // A line and the rest, the commonest of them: joined here,
                // with the rest's length field made once a length.
                const unsigned char* later = at + L;
                if (!trelLaterLineFits<Format>(later, L, digits, restWord, sound, soundBase)) break;
                unsigned char* to = at + H + per;
                const uint32_t rest = bytes - per;
                std::memmove(to, later + H, rest);
                to[rest] = '\n';
                to[rest + 1] = '\0';
            } else if (!trelJoinLines<Format>(at, L, per, digits, bytes, lines, sound, soundBase)) {
                break;
            }
            *slot++ = Slot{reinterpret_cast<const char*>(at + H), length, m, 0};
            num = m;
            quot = q;
            rem = rr;
            to = next;
            prevLines = lines;
            digits = trelNextHexWord(digits, m + 1);
            at += size_t(lines) * L;
        }
        // Lines read ahead with a NUL somewhere: each text looked at, out
        // of the loop.
        if (nulFree == 0) {
            for (Slot* s = c->slots + count; s < slot; ++s)
                s->flags = trelNulFlag(reinterpret_cast<const unsigned char*>(s->text), s->length, 0);
        }
        const uint32_t i = uint32_t(size_t(at - start) / L);  // lines taken
        ahead -= i;
        count = uint32_t(slot - c->slots);
        used += size_t(i) * L;
        reads += i;
        n = num;
        lastLines = prevLines;
        const uint64_t l = uint64_t(first) + to;
        line = uint32_t(l < N ? l : l - N);
        estimate.quot_ = quot;
        estimate.rem_ = rem;
    }
};

// One line through the back-end: from the map a copy, no host call.
int trelReadLine(TrelLog* log, uint32_t line, unsigned char* buf) noexcept {
    Delegator& d = log->delegator;
    if (int r = d.fnSeek(&d, long(trelAbsLineToPos(log, line)))) return r;
    return d.fnRead(&d, buf, log->iLineLength);
}

// Answers after which the cursor looks past damage for the next record: the
// read's search did not find n although it lies within the ends, or found it
// damaged.
bool trelGoesPastDamage(int r) noexcept {
    return r == TREL_EOF || r == TREL_SOF || r == kTrelDamagedLine || (r == TREL_ERR_ERRNO && errno == EBADMSG);
}

// Is this line, whose header decodes to h, one that a writer leaves as a
// record's first line? Its header's form (a text line's brackets, spaces and
// digits), a length field of at least 2, and the checksummed variant's check
// and mark.
bool trelLineWellFormed(const TrelLog* log, const unsigned char* line, const TrelLineHeader& h) noexcept {
    return h.iLength >= 2 && trelLineHeaderWellFormed(line, log->iTextFormat, false) &&
           trelLineSound(line, log->iLineLength, log->iTextFormat);
}

// Record n where the read's own search finds it, taken into the batch when
// its first line carries n: TREL_OK, or the search's or the copy's answer.
// *full when the batch has no room for it.
int trelTakeFound(TrelCursor* c, TrelLog* log, const TrelEnds& ends, unsigned char* buf, uint32_t n,
                  uint32_t* at, uint32_t* reads, TrelCopied* got, bool* full) noexcept {
    if (int r = trelFindRecord(log, ends, n, at, reads)) return r;
    ArenaReserve a{c, true, n, false, false};
    const int r = trelCopyRecord(log, *at, buf, trelArenaReserve, &a, got, true);
    *full = a.full;
    if (a.declined) return TREL_EOF;  // another number where n should start
    if (r != TREL_OK) return r;
    *reads += got->lines;
    unsigned flags = 0;
    // Only the oldest line may hold a record's later lines without its first.
    if (!got->startMark) flags |= *at == log->iFirstLine ? TREL_REC_TAIL : TREL_REC_AFTER_DAMAGE;
    trelCommit(c, *got, n, flags);
    return TREL_OK;
}

// Past damage: scans `count` lines from `from` for the first record that
// starts there with a number from n to the newest, and takes it into the
// batch, marked TREL_REC_AFTER_DAMAGE. A number other than n must stand in
// place: the line after its record carries the next number, or its record is
// the newest. TREL_EOF when no line qualifies, or a back-end failure.
int trelCursorRecover(TrelCursor* c, TrelLog* log, const TrelEnds& ends, unsigned char* buf, uint32_t from,
                      uint32_t count, uint32_t n, TrelCopied* got, uint32_t* gotLine, bool* full) noexcept {
    const uint32_t N = log->iNumLines;
    const uint32_t stop = trelFromOldest(log, log->iLastLine);
    uint32_t line = from;
    for (uint32_t i = 0; i < count && i < N; ++i, line = line + 1 == N ? 0 : line + 1) {
        if (int r = trelReadLine(log, line, buf)) return r;
        TrelLineHeader h;
        trelDecodeLineHeader(buf, log->iTextFormat, &h);
        const uint32_t m = h.iRecNum;
        // From n forward to the newest, round the numbers' circle: a log
        // whose ends lie 2^31 or more apart has no sound order to go by.
        if (!trelLineWellFormed(log, buf, h) || !trelLineStartsRecord(buf, log->iTextFormat) ||
            m - n > ends.last - n || trelRecordInRange(ends, m) != TREL_OK)
            continue;
        ArenaReserve a{c, true, m, false, false};
        TrelCopied rec;
        const int r = trelCopyRecord(log, line, buf, trelArenaReserve, &a, &rec, true);
        if (a.full) {
            *full = true;
            return TREL_EOF;
        }
        if (r == kTrelDamagedLine || a.declined) continue;
        if (r != TREL_OK) return r;
        if (m != n && log->iTextFormat != kFormatTextCrc) {
            // Without checksums a damaged number may look like a later one.
            // Damage after it proves nothing either way: it stands.
            const uint32_t end = (line + rec.lines - 1) % N;
            bool inPlace = trelFromOldest(log, end) >= stop;
            if (!inPlace) {
                const uint32_t next = end + 1 == N ? 0 : end + 1;
                if (int rr = trelReadLine(log, next, buf)) return rr;
                TrelLineHeader after;
                trelDecodeLineHeader(buf, log->iTextFormat, &after);
                inPlace = after.iRecNum == m + 1 || !trelLineWellFormed(log, buf, after);
            }
            if (!inPlace) continue;
        }
        // Even n itself in order: the read's own search could not reach it.
        trelCommit(c, rec, m, TREL_REC_AFTER_DAMAGE);
        *got = rec;
        *gotLine = line;
        return TREL_OK;
    }
    return TREL_EOF;
}

// Where to look past damage for record n at the start of a batch: after the
// last batch's last record while its line still carries it, else after the
// last sound line older than n before n's estimated line, else the oldest
// line. Gives the first line and how many lines to scan.
int trelRecoverStart(TrelCursor* c, TrelLog* log, const TrelEnds& ends, unsigned char* buf, bool carried,
                     uint32_t n, uint32_t* from, uint32_t* count) noexcept {
    const uint32_t N = log->iNumLines;
    const uint32_t stop = trelFromOldest(log, log->iLastLine);
    const auto after = [&](uint32_t older) {
        *from = older + 1 == N ? 0 : older + 1;
        *count = trelFromOldest(log, older) < stop ? stop - trelFromOldest(log, older) : 0;
    };
    TrelLineHeader h;
    if (carried && c->carryRec + 1 == n && c->carryLine < N) {
        if (int r = trelReadLine(log, c->carryLine, buf)) return r;
        trelDecodeLineHeader(buf, log->iTextFormat, &h);
        if (h.iRecNum == c->carryRec && trelLineWellFormed(log, buf, h)) {
            after((c->carryLine + c->carryLines - 1) % N);
            return TREL_OK;
        }
    }
    uint32_t e = trelEstimateLine(log, ends, n);
    for (uint32_t step = 0; step < N; ++step) {
        if (int r = trelReadLine(log, e, buf)) return r;
        trelDecodeLineHeader(buf, log->iTextFormat, &h);
        if (trelLineWellFormed(log, buf, h) && int32_t(h.iRecNum - n) < 0 && e != log->iLastLine) {
            after(e);
            return TREL_OK;
        }
        if (e == log->iFirstLine) break;
        e = e == 0 ? N - 1 : e - 1;
    }
    *from = log->iFirstLine;
    *count = stop + 1;
    return TREL_OK;
}

// The batch as it grows: the number reached, the line headers read, and the
// last record taken with its first line.
struct Taking {
    uint32_t n;
    uint32_t reads;
    TrelCopied prev;
    uint32_t prevLine;
    uint32_t ahead;  // lines read ahead from c->used on
    unsigned aheadNulFree;  // kSlotNulFree when those lines hold no NUL, else 0
    // The checksummed variant's checks of the lines read ahead, from the
    // arena's byte soundFrom on.
    size_t soundFrom;
    // The order the cursor has seen, as distances from the oldest line: the
    // records from orderedFrom on were taken in order, and the lines up to
    // orderedTo (the last carrying orderedToRec) carry numbers that never
    // fall (see trelLandsInOrder).
    uint32_t orderedFrom;
    uint32_t orderedRec;  // the number of the record at orderedFrom
    uint32_t orderedTo;
    uint32_t orderedToRec;
    uint8_t sound[kBatchRecords + 1];
};

// Would a read of the record n whose first line is `at` lines after the
// oldest, estimated at `from`, land there by the order the cursor has seen?
// Estimated behind it, the read walks forward over records taken in order,
// all older; estimated ahead, it walks back over lines whose numbers never
// fall, all as new or newer, to the older line before it. Those lines are
// scanned once, as far as an estimate needs: a log whose records differ much
// in size skews the estimates by thousands of lines, and this spares the
// cursor a walk for each record while it hands out what the read would.
bool trelLandsInOrder(TrelCursor* c, TrelLog* log, const TrelEnds& ends, Taking& t, uint32_t n, uint32_t from,
                      uint32_t at) noexcept {
    // Numbers compare as the reads do, as signed differences: only within
    // half the circle of 2^32.
    if (ends.count == 0 || ends.count > uint32_t(INT32_MAX) || at < t.orderedFrom) return false;
    if (from < at) return from >= t.orderedFrom;
    if (t.orderedTo + 1 < at) {
        // The records taken in order reach the line before n's.
        t.orderedTo = at - 1;
        t.orderedToRec = n - 1;
    }
    if (at > t.orderedTo + 1) return false;  // the order does not reach n
    const uint32_t stop = trelFromOldest(log, log->iLastLine);
    if (from > stop) return false;
    const uint32_t N = log->iNumLines;
    const uint32_t L = log->iLineLength;
    // Whole lines in chunks of the scan buffer, headers decoded.
    constexpr size_t kScanBytes = 64 * 1024;
    while (t.orderedTo < from) {
        if (c->scan == nullptr && (c->scan = static_cast<unsigned char*>(std::malloc(kScanBytes))) == nullptr)
            return false;
        const uint32_t first = t.orderedTo + 1;
        const uint32_t line = uint32_t((uint64_t(log->iFirstLine) + first) % N);
        uint32_t k = std::min<uint32_t>(uint32_t(kScanBytes / L), stop - first + 1);
        k = std::min(k, N - line);  // no wrap in one read
        if (k == 0 || trelReadLines(log, line, k, c->scan) != TREL_OK) return false;
        TrelLineHeaderCache headers;
        for (uint32_t i = 0; i < k; ++i) {
            TrelLineHeader h;
            headers.decode(c->scan + size_t(i) * L, log->iTextFormat, t.orderedToRec + 1, &h);
            // Never falling, and never past the newest, counted from the
            // order's first record: then every line after n's carries n or
            // later as a signed difference too.
            const uint32_t d = h.iRecNum - t.orderedRec;
            if (d < t.orderedToRec - t.orderedRec || d > ends.last - t.orderedRec ||
                (h.iRecNum == 0 && h.iLength == 0))
                return from <= t.orderedTo;
            t.orderedToRec = h.iRecNum;
            ++t.orderedTo;
        }
    }
    return true;
}

// A fresh start of the batch's taking (the checks are filled as lines are read).
void trelStartTaking(Taking& t, uint32_t n, uint32_t reads, uint32_t prevLine, uint32_t ahead) noexcept {
    t.n = n;
    t.reads = reads;
    t.prev = TrelCopied{};
    t.prevLine = prevLine;
    t.ahead = ahead;
    t.aheadNulFree = 0;
    t.soundFrom = 0;
    t.orderedFrom = 0;
    t.orderedRec = n;
    t.orderedTo = 0;
    t.orderedToRec = n;
}

// After lines of a checksummed log were read ahead to `at`: check them all.
void trelCheckAhead(const TrelCursor* c, const TrelLog* log, Taking& t, const unsigned char* at, uint32_t k) noexcept {
    // One look over all the lines costs far less than one per record. A
    // binary line's fill is zeros, so its records are looked at one by one.
    t.aheadNulFree = log->iTextFormat != kFormatBinary && std::memchr(at, 0, size_t(k) * log->iLineLength) == nullptr
                         ? kSlotNulFree
                         : 0;
    if (log->iTextFormat != kFormatTextCrc) return;
    trelCheckLines(at, log->iLineLength, k, t.sound);
    t.soundFrom = size_t(at - reinterpret_cast<const unsigned char*>(c->arena));
}

// Record n of several lines, whose first line h is at `at` among the lines
// read ahead: taken in place when all its lines are there (or, read in one go
// after them, fit in the arena), each the next of the record as its writer
// leaves it, and a read of n would land on its first line. Its data is moved
// together over the line headers and marks. False, with nothing changed but
// lines read after the read-ahead, when it cannot be taken so.
bool trelTakeAhead(TrelCursor* c, TrelLog* log, const TrelEnds& ends, Taking& t, unsigned char* at,
                   const TrelLineHeader& h, uint32_t estimate, uint32_t line, TrelCopied* got) noexcept {
    const uint32_t L = log->iLineLength;
    const uint32_t N = log->iNumLines;
    const int fmt = log->iTextFormat;
    const size_t H = size_t(trelLineHeaderSize(log));
    const size_t D = size_t(trelDataBytes(log));
    const size_t per = D - kContinuedLoss;
    const uint32_t m = trelLinesFor(h.iLength - 1u, int(D));
    if (line + m > N) return false;
    if (!trelReadWouldLand(log, estimate, line, m, t.prev.lines) &&
        !trelLandsInOrder(c, log, ends, t, t.n, trelFromOldest(log, estimate), trelFromOldest(log, line)))
        return false;
    const uint32_t inUse = trelFromOldest(log, log->iLastLine) - trelFromOldest(log, line) + 1;
    if (m > inUse) return false;
    unsigned char* const arena = reinterpret_cast<unsigned char*>(c->arena);
    const size_t checked = fmt == kFormatTextCrc ? t.ahead : 0;  // lines with a check in t.sound
    unsigned nulFree = t.ahead > 0 ? t.aheadNulFree : 0;
    if (m > t.ahead) {
        // The rest of its lines after the read-ahead, in one read.
        const size_t end = size_t(at - arena) + size_t(m) * L + 1;
        if (end > c->capacity) return false;
        if (trelReadLines(log, line + t.ahead, m - t.ahead, at + size_t(t.ahead) * L) != TREL_OK) return false;
        if (std::memchr(at + size_t(t.ahead) * L, 0, size_t(m - t.ahead) * L) != nullptr) nulFree = 0;
    }
    const size_t first = fmt == kFormatTextCrc ? (size_t(at - arena) - t.soundFrom) / L : 0;
    size_t remaining = h.iLength - 1u;
    // Each later line as its writer leaves it: the number's digits compared
    // as one word, lowercase; any other form goes to the general path, which
    // judges it as a read does.
    const uint64_t digits = trelHexWord(h.iRecNum);
    for (uint32_t j = 0; j < m; ++j) {
        const unsigned char* p = at + size_t(j) * L;
        const bool last = j + 1 == m;
        if (j > 0) {
            uint32_t length = 0;
            if (trelLoadWord(p + kLineRecField) != digits || p[kLineRecEnd] != ' ' || p[kLineLenEnd] != ' ' ||
                !trelHexField<4>(p + kLineLenField, &length) || length != remaining + 1)
                return false;
        }
        if (!last && std::memcmp(p + L - kContinuationSize, kContinuation, kContinuationSize) != 0) return false;
        if (fmt == kFormatTextCrc) {
            if (!trelLineHasMark(p, j == 0)) return false;
            if (j < checked ? !t.sound[first + j] : !trelLineSound(p, L, fmt)) return false;
        }
        remaining -= last ? remaining : per;
    }
    // Move the data together: line j's bytes follow line j - 1's.
    unsigned char* to = at + H + per;
    for (uint32_t j = 1; j < m; ++j) {
        const size_t bytes = j + 1 == m ? size_t(h.iLength - 1u) - size_t(j) * per : per;
        std::memmove(to, at + size_t(j) * L + H, bytes);
        to += bytes;
    }
    *to++ = '\n';
    *to = '\0';
    c->slots[c->count++] = Slot{reinterpret_cast<const char*>(at + H), size_t(h.iLength), t.n,
                                trelNulFlag(at + H, size_t(h.iLength), nulFree)};
    c->used += size_t(m) * L;
    t.ahead = m < t.ahead ? t.ahead - m : 0;
    got->recNum = t.n;
    got->lines = m;
    got->anyEmpty = false;
    got->cut = false;
    got->startMark = true;
    return true;
}

// Takes the records after t.prev, as long as the batch's bounds let it and
// each is what a read of its number gives.
void trelCursorTake(TrelCursor* c, TrelLog* log, const TrelEnds& ends, unsigned char* buf, Taking& t) noexcept {
    uint32_t& n = t.n;
    uint32_t& reads = t.reads;
    uint32_t& ahead = t.ahead;
    TrelCopied& prev = t.prev;
    uint32_t& prevLine = t.prevLine;
    const uint32_t N = log->iNumLines;
    const uint32_t L = log->iLineLength;
    const int H = trelLineHeaderSize(log);
    const int D = trelDataBytes(log);
    Estimate estimate(log, ends, n);
    TrelLineHeader next{};     // the first of them, when nextDecoded
    bool nextDecoded = false;
    bool spilled = false;      // the last text's NUL lies at c->used
    TrelLineHeaderCache headers;
    // Before anything but the lines read ahead is written at c->used.
    const auto keepNul = [&] {
        c->used += spilled ? 1 : 0;
        spilled = false;
    };
    const auto arenaStart = [c] { return reinterpret_cast<unsigned char*>(c->arena); };
    // After a record just taken from the lines read ahead at `line`, as `got`:
    // those that follow it on the same terms, in one go.
    const auto extendRun = [&](uint32_t& line, TrelCopied& got) {
        if (ahead == 0) return;
        AheadRun run{c->count, c->used, reads, n, line, got.lines, estimate, t.orderedFrom, t.orderedTo};
        if (log->iTextFormat == kFormatText)
            run.extend<kFormatText>(c, log, ends, ahead, t.aheadNulFree, nullptr, nullptr);
        else
            run.extend<kFormatTextCrc>(c, log, ends, ahead, t.aheadNulFree, t.sound, arenaStart() + t.soundFrom);
        c->count = run.count;
        c->used = run.used;
        reads = run.reads;
        n = run.n;
        line = run.line;
        estimate = run.estimate;
        got.recNum = n;
        got.lines = run.lastLines;
    };
    while (c->count < kBatchRecords && c->used < kBatchBytes && reads < kBatchLineReads) {
        ++n;
        if (trelRecordInRange(ends, n) != TREL_OK) break;  // answered when the cursor gets there
        estimate.next();
        TrelCopied got;
        uint32_t line = prevLine + prev.lines;
        if (line >= N) line %= N;
        bool taken = false;
        if (int32_t(prev.recNum - n) < 0 && !prev.anyEmpty) {
            if (ahead == 0) {
                // Read the lines ahead in one go, up to the newest line or
                // the end of the file, as many as the batch has room for
                // (and one byte for the last text's NUL).
                keepNul();
                const uint32_t inUse = trelFromOldest(log, log->iLastLine) - trelFromOldest(log, line) + 1;
                const size_t room = c->used < c->capacity ? (c->capacity - c->used - 1) / L : 0;
                uint32_t k = N - line;
                k = std::min(k, kBatchRecords - c->count);
                k = std::min(k, inUse <= N ? std::max(inUse, 1u) : 1u);
                k = uint32_t(std::min<size_t>(k, room));
                if (k == 0) break;
                unsigned char* at = reinterpret_cast<unsigned char*>(c->arena + c->used);
                if (trelReadLines(log, line, k, at) == TREL_OK) {
                    trelCheckAhead(c, log, t, at, k);
                    ahead = k;
                    nextDecoded = false;
                }
            }
            if (ahead > 0) {
                // A one-line record's text is already where it belongs,
                // after its line header.
                unsigned char* at = reinterpret_cast<unsigned char*>(c->arena + c->used);
                TrelLineHeader h = next;
                if (!nextDecoded) headers.decode(at, log->iTextFormat, n, &h);
                nextDecoded = false;
                ++reads;
                if (h.iRecNum == n && h.iLength <= D + 1 && h.iLength > 0 &&
                    (trelReadWouldLand(log, estimate.line(), line, 1, prev.lines) ||
                     trelLandsInOrder(c, log, ends, t, n, trelFromOldest(log, estimate.line()), trelFromOldest(log, line))) &&
                    (log->iTextFormat != kFormatTextCrc ||
                     (trelLineHasMark(at, true) && t.sound[(size_t(at - arenaStart()) - t.soundFrom) / L]))) {
                    const size_t dataBytes = h.iLength - 1u;
                    // The NUL of a full line lands on the next line's first
                    // byte: decode that line first.
                    if (H + dataBytes + 1 == L && ahead > 1) {
                        headers.decode(at + L, log->iTextFormat, n + 1, &next);
                        nextDecoded = true;
                    }
                    // The binary writer stores the newline after the data;
                    // the text reader puts it in place of the fill.
                    if (log->iTextFormat) at[H + dataBytes] = '\n';
                    at[H + dataBytes + 1] = '\0';
                    got.recNum = n;
                    got.lines = 1;
                    got.anyEmpty = false;
                    c->slots[c->count++] = Slot{reinterpret_cast<const char*>(at + H), dataBytes + 1, n,
                                                trelNulFlag(at + H, dataBytes + 1, t.aheadNulFree)};
                    c->used += L;
                    spilled = H + dataBytes + 1 == L;
                    --ahead;
                    taken = true;
                    if (!spilled && log->iTextFormat != kFormatBinary) extendRun(line, got);
                } else if (h.iRecNum == n && h.iLength > D + 1 && D > kContinuedLoss && !spilled &&
                           log->iTextFormat != kFormatBinary &&
                           trelTakeAhead(c, log, ends, t, at, h, estimate.line(), line, &got)) {
                    // A record of several lines, from the lines read ahead.
                    reads += got.lines - 1;
                    taken = true;
                    nextDecoded = false;
                    extendRun(line, got);
                } else {
                    ahead = 0;  // lines from here on are read again as needed
                    keepNul();
                    if (h.iRecNum == n && h.iLength > D + 1) {
                        ArenaReserve a{c, true, n, false, false};
                        const int r = trelCopyRecord(log, line, buf, trelArenaReserve, &a, &got, true);
                        if (a.full) break;
                        if (r == TREL_OK && !got.anyEmpty && !got.cut && got.startMark &&
                            (trelReadWouldLand(log, estimate.line(), line, got.lines, prev.lines) ||
                             trelLandsInOrder(c, log, ends, t, n, trelFromOldest(log, estimate.line()),
                                              trelFromOldest(log, line)))) {
                            reads += got.lines - 1;
                            trelCommit(c, got, n);
                            taken = true;
                        }
                    }
                }
            }
            if (taken) prevLine = line;
        } else {
            ahead = 0;
        }
        if (!taken) {
            ahead = 0;
            keepNul();
            // The read's own search, when it finds n whole or cut; otherwise
            // past the damage from the line after the last record taken.
            uint32_t at = 0;
            bool full = false;
            const int r = trelTakeFound(c, log, ends, buf, n, &at, &reads, &got, &full);
            if (full) break;
            if (r == TREL_OK) {
                // Found elsewhere than in order: the lines between could not
                // hold it (a record's damaged later lines), and the order
                // starts again there.
                const uint32_t inOrder = (prevLine + prev.lines) % N;
                if (at != inOrder) {
                    if (trelFromOldest(log, at) > trelFromOldest(log, inOrder))
                        c->slots[c->count - 1].flags |= TREL_REC_AFTER_DAMAGE;
                    t.orderedFrom = t.orderedTo = trelFromOldest(log, at);
                    t.orderedRec = t.orderedToRec = n;
                }
                prevLine = at;
            } else if (trelGoesPastDamage(r)) {
                const uint32_t prevEnd = (prevLine + prev.lines - 1) % N;
                const uint32_t count = trelFromOldest(log, log->iLastLine) - trelFromOldest(log, prevEnd);
                const uint32_t from = prevEnd + 1 == N ? 0 : prevEnd + 1;
                if (trelCursorRecover(c, log, ends, buf, from, count, n, &got, &at, &full) != TREL_OK) break;
                reads += got.lines;
                prevLine = at;
                n = got.recNum;
                estimate = Estimate(log, ends, n);
                t.orderedFrom = t.orderedTo = trelFromOldest(log, at);  // the order starts again past the damage
                t.orderedRec = t.orderedToRec = n;
            } else {
                break;
            }
        }
        // Field by field: the fast path stored them so.
        prev.recNum = got.recNum;
        prev.lines = got.lines;
        prev.anyEmpty = got.anyEmpty;
    }
}

// The first record by a read's own search, or past damage.
int trelCursorStart(TrelCursor* c, TrelLog* log, const TrelEnds& ends, unsigned char* buf, bool carried,
                    Taking& t) noexcept {
    trelStartTaking(t, c->next, 0, 0, 0);
    uint32_t first = 0;
    bool full = false;
    const int r = trelTakeFound(c, log, ends, buf, t.n, &first, &t.reads, &t.prev, &full);
    if (r == TREL_OK) {
        t.prevLine = first;
        t.orderedFrom = t.orderedTo = trelFromOldest(log, first);
        t.orderedRec = t.orderedToRec = t.n;
        return TREL_OK;
    }
    if (!trelGoesPastDamage(r)) return r;
    uint32_t from = 0, count = 0;
    if (int rr = trelRecoverStart(c, log, ends, buf, carried, t.n, &from, &count)) return rr;
    if (int rr = trelCursorRecover(c, log, ends, buf, from, count, t.n, &t.prev, &first, &full)) return rr;
    t.reads += t.prev.lines;
    t.prevLine = first;
    t.n = t.prev.recNum;
    t.orderedFrom = t.orderedTo = trelFromOldest(log, first);
    t.orderedRec = t.orderedToRec = t.n;
    return TREL_OK;
}

// Where the last batch ended, when its last record's last line still carries
// its number: that line and the lines after it are read in one go, the first
// kept out of the batch, as if a one-line record had just been taken there.
// A read of the next number lands after it on the same terms as within a
// batch, so the search is not needed.
bool trelCursorContinue(TrelCursor* c, TrelLog* log, const TrelEnds& ends, Taking& t) noexcept {
    const uint32_t N = log->iNumLines;
    const uint32_t L = log->iLineLength;
    const uint32_t rec = c->next - 1;
    if (c->carryLine >= N || c->carryLines == 0 || trelRecordInRange(ends, rec) != TREL_OK) return false;
    const uint32_t line = uint32_t((uint64_t(c->carryLine) + c->carryLines - 1) % N);
    const uint32_t inUse = trelFromOldest(log, log->iLastLine) - trelFromOldest(log, line) + 1;
    if (inUse > N || inUse < 2) return false;  // the line is the newest, or not in use
    uint32_t k = std::min(N - line, inUse);
    k = std::min(k, kBatchRecords + 1);
    k = uint32_t(std::min<size_t>(k, (c->capacity - 1) / L));
    if (k < 2) return false;
    unsigned char* at = reinterpret_cast<unsigned char*>(c->arena);
    if (trelReadLines(log, line, k, at) != TREL_OK) return false;
    TrelLineHeader h;
    trelDecodeLineHeaderFast(at, log->iTextFormat, &h);
    if (h.iRecNum != rec || h.iLength == 0) return false;
    c->used = L;
    trelStartTaking(t, rec, 1, line, k - 1);
    trelCheckAhead(c, log, t, at, k);
    t.orderedFrom = t.orderedTo = trelFromOldest(log, line);
    t.orderedRec = t.orderedToRec = rec;
    // The order seen before goes on, where its first record still stands
    // whole: appends overwrite the oldest records first.
    if (c->orderedValid && c->orderedLine < N && int32_t(c->orderedRec - ends.first) > 0 &&
        trelRecordInRange(ends, c->orderedRec) == TREL_OK &&
        trelFromOldest(log, c->orderedLine) <= t.orderedFrom) {
        t.orderedFrom = trelFromOldest(log, c->orderedLine);
        t.orderedRec = c->orderedRec;
        const uint32_t end = trelFromOldest(log, c->orderedEndLine);
        if (c->orderedEndLine < N && end > t.orderedTo && end <= trelFromOldest(log, log->iLastLine)) {
            t.orderedTo = end;
            t.orderedToRec = c->orderedEndRec;
        }
    }
    t.prev.recNum = rec;
    t.prev.lines = 1;
    t.prev.anyEmpty = false;
    return true;
}

// Reads a batch from c->next on. 0 with at least one record, or the answer
// a read of c->next gives, with none.
int trelCursorFill(TrelCursor* c) noexcept {
    const bool hadCarry = c->carried;
    const bool carried = c->carried && c->carryRec + 1 == c->next;
    if (!carried) c->orderedValid = false;
    c->count = 0;
    c->index = 0;
    c->used = 0;
    c->batchFirst = c->next;
    TrelLog* log = c->log;

    MutexGuard mutex;
    c->generation = std::atomic_ref<uint32_t>(log->iOpenGeneration).load(std::memory_order_relaxed);
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    if (!log->iOpen) return TREL_ERR_NOT_LOG;
    TrelEnds ends;
    if (int r = trelReadEnds(log, &ends)) return r;
    if (int r = trelRecordInRange(ends, c->next)) return r;
    LineBuffer lineBuffer(log->iLineLength);
    unsigned char* buf = lineBuffer.get();
    if (buf == nullptr) return TREL_ERR_NOMEM;

    // Kept through an answer without records (a follower at the newest
    // record asks again and again): checked again by trelCursorContinue.
    c->carried = false;
    Taking t;
    if (carried && trelCursorContinue(c, log, ends, t)) {
        trelCursorTake(c, log, ends, buf, t);
        if (c->count == 0) c->used = 0;  // nothing followed on those terms: search
    }
    if (c->count == 0) {
        if (int r = trelCursorStart(c, log, ends, buf, hadCarry, t)) return r;
        trelCursorTake(c, log, ends, buf, t);
    }
    c->carried = true;
    c->carryRec = c->slots[c->count - 1].rec;
    c->carryLine = t.prevLine;
    c->carryLines = t.prev.lines;
    c->orderedValid = true;
    c->orderedRec = t.orderedRec;
    c->orderedLine = uint32_t((uint64_t(log->iFirstLine) + t.orderedFrom) % log->iNumLines);
    c->orderedEndLine = uint32_t((uint64_t(log->iFirstLine) + t.orderedTo) % log->iNumLines);
    c->orderedEndRec = t.orderedToRec;
    return TREL_OK;
}

// The memory of one destroyed cursor, kept for the next one made. Tools make
// a cursor per fingerprint they take, and a batch's quarter megabyte asked of
// a heap full of small frees (a client library's messages) costs a
// consolidation of the whole heap each time.
std::atomic<TrelCursor*> gSpare{nullptr};

void trelCursorFree(TrelCursor* c) noexcept {
    std::free(c->arena);
    std::free(c->scan);
    std::free(c);
}

struct SpareAtExit {
    ~SpareAtExit() { trelCursorReleaseSpare(); }
} gSpareAtExit;

}  // namespace

void trelCursorReleaseSpare() noexcept {
    if (TrelCursor* c = gSpare.exchange(nullptr, std::memory_order_acquire)) trelCursorFree(c);
}

extern "C" {

TrelCursor* trel_cursor_create(TrelLog* log, uint32_t rec) {
    if (log == nullptr) return nullptr;
    TrelCursor* c = gSpare.exchange(nullptr, std::memory_order_acquire);
    if (c == nullptr) {
        c = static_cast<TrelCursor*>(std::malloc(sizeof(TrelCursor)));
        if (c == nullptr) return nullptr;
        c->arena = static_cast<char*>(std::malloc(kBatchBytes));
        if (c->arena == nullptr) {
            std::free(c);
            return nullptr;
        }
        c->capacity = kBatchBytes;
        c->scan = nullptr;
    }
    c->log = log;
    c->next = rec;
    c->batchFirst = rec;
    c->count = 0;
    c->index = 0;
    c->used = 0;
    c->carried = false;
    c->orderedValid = false;
    c->generation = std::atomic_ref<uint32_t>(log->iOpenGeneration).load(std::memory_order_relaxed);
    c->lastFlags = 0;
    return c;
}

int trel_cursor_next(TrelCursor* cursor, uint32_t* rec, const char** text, size_t* length) {
    if (cursor == nullptr || rec == nullptr || text == nullptr || length == nullptr) return TREL_ERR_NULL;
    // Read ahead from a file the handle has since closed is not this file's.
    if (cursor->generation != std::atomic_ref<uint32_t>(cursor->log->iOpenGeneration).load(std::memory_order_relaxed)) {
        cursor->count = 0;
        cursor->index = 0;
        cursor->carried = false;
    }
    if (cursor->index >= cursor->count) {
        if (int r = trelCursorFill(cursor)) {
            cursor->count = 0;
            cursor->index = 0;
            return r;
        }
    }
    const uint32_t i = cursor->index++;
    const Slot& s = cursor->slots[i];
    *rec = s.rec;
    *text = s.text;
    *length = s.length;
    cursor->lastFlags = s.flags;
    cursor->next = *rec + 1;
    return TREL_OK;
}

int trel_cursor_next_batch(TrelCursor* cursor, TrelCursorRecord* out, size_t max, size_t* count) {
    if (count != nullptr) *count = 0;
    if (cursor == nullptr || out == nullptr || count == nullptr || max == 0) return TREL_ERR_NULL;
    uint32_t rec = 0;
    const char* text = nullptr;
    size_t length = 0;
    // The first through the one-record call, which reads a batch when needed;
    // the rest of that batch is already in the arena.
    if (int r = trel_cursor_next(cursor, &rec, &text, &length)) return r;
    out[0] = TrelCursorRecord{text, length, rec, cursor->lastFlags};
    const size_t n = std::min<size_t>(max - 1, cursor->count - cursor->index);
    const Slot* s = cursor->slots + cursor->index;
    if (n > 0) {
        std::memcpy(static_cast<void*>(out + 1), s, n * sizeof *s);
        cursor->index += uint32_t(n);
        cursor->lastFlags = s[n - 1].flags;
        cursor->next = s[n - 1].rec + 1;
    }
    *count = n + 1;
    return TREL_OK;
}

unsigned trel_cursor_flags(const TrelCursor* cursor) { return cursor == nullptr ? 0u : cursor->lastFlags; }

int trel_cursor_seek(TrelCursor* cursor, uint32_t rec) {
    if (cursor == nullptr) return TREL_ERR_NULL;
    cursor->next = rec;
    cursor->count = 0;
    cursor->index = 0;
    cursor->carried = false;
    cursor->lastFlags = 0;
    return TREL_OK;
}

void trel_cursor_destroy(TrelCursor* cursor) {
    if (cursor == nullptr) return;
    // An arena grown for a long record is not kept.
    TrelCursor* none = nullptr;
    if (cursor->capacity == kBatchBytes &&
        gSpare.compare_exchange_strong(none, cursor, std::memory_order_release, std::memory_order_relaxed))
        return;
    trelCursorFree(cursor);
}

}  // extern "C"
