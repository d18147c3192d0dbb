// A cursor over consecutive records: one mutex hold and one read lock fill a
// bounded batch, handed out one record at a time. Every record is what a read
// by its number would give at the time of the batch: the next record is taken
// from the line after the last one, and only when a read's own search would
// land there too; otherwise the read's search runs for it.
#include <cstdlib>
#include <cstring>

#include "trelGuards.h"
#include "trelInternal.h"
#include "trelLineBuffer.h"

namespace {

constexpr size_t kBatchBytes = kCursorBatchBytes;
constexpr uint32_t kBatchRecords = kCursorBatchRecords;
constexpr uint32_t kBatchLineReads = kCursorBatchLineReads;

struct Slot {
    size_t offset;
    size_t length;
};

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

void trelCommit(TrelCursor* c, const TrelCopied& got) noexcept {
    c->slots[c->count++] = Slot{c->used, got.length};
    c->used += got.length + 1;
}

// Offset of a line from the oldest line, going forward.
uint32_t trelFromOldest(const TrelLog* log, uint32_t line) noexcept {
    return (line + log->iNumLines - log->iFirstLine) % log->iNumLines;
}

// The record copied at `line` (`got`) is record n, following a record whose
// `prevLines` lines end right before it and carry an older number: would a
// read of n find its first line at `line`? It would when its estimate lands
// on n's lines (it walks back to the older line) or on the previous record's
// (it walks forward to n), and no stop line of those walks lies between.
bool trelReadWouldLand(const TrelLog* log, const TrelEnds& ends, uint32_t n, uint32_t line, const TrelCopied& got,
                       uint32_t prevLines) noexcept {
    const uint64_t at = trelFromOldest(log, line);
    const uint64_t e = trelFromOldest(log, trelEstimateLine(log, ends, n));
    if (e >= at && e < at + got.lines) return true;
    if (e < at && e + prevLines >= at) {
        const uint32_t stop = trelFromOldest(log, log->iLastLine);
        return stop < e || stop >= at;
    }
    return false;
}

// Reads a batch from c->next on. 0 with at least one record, or the answer
// a read of c->next gives, with none.
int trelCursorFill(TrelCursor* c) noexcept {
    c->count = 0;
    c->index = 0;
    c->used = 0;
    c->batchFirst = c->next;
    TrelLog* log = c->log;

    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    if (!log->iOpen) return TREL_ERR_NOT_LOG;
    TrelEnds ends;
    if (int r = trelReadEnds(log, &ends)) return r;

    uint32_t n = c->next;
    uint32_t reads = 0;
    uint32_t first = 0;
    if (int r = trelFindRecord(log, ends, n, &first, &reads)) return r;
    LineBuffer lineBuffer(log->iLineLength);
    unsigned char* buf = lineBuffer.get();
    if (buf == nullptr) return TREL_ERR_NOMEM;

    TrelCopied prev;
    uint32_t prevLine = first;
    {
        ArenaReserve a{c, false, 0, false, false};
        if (int r = trelCopyRecord(log, first, buf, trelArenaReserve, &a, &prev)) return r;
        trelCommit(c, prev);
        reads += prev.lines;
    }

    const uint32_t N = log->iNumLines;
    while (c->count < kBatchRecords && c->used < kBatchBytes && reads < kBatchLineReads) {
        ++n;
        if (trelRecordInRange(ends, n) != TREL_OK) break;  // answered when the cursor gets there
        TrelCopied got;
        const uint32_t line = uint32_t((uint64_t(prevLine) + prev.lines) % N);
        bool taken = false;
        if (int32_t(prev.recNum - n) < 0 && !prev.anyEmpty && prev.lines > 0) {
            ArenaReserve a{c, true, n, false, false};
            const int r = trelCopyRecord(log, line, buf, trelArenaReserve, &a, &got);
            reads += 1;
            if (a.full) break;
            if (r == TREL_OK && !got.anyEmpty && trelReadWouldLand(log, ends, n, line, got, prev.lines)) {
                reads += got.lines - 1;
                trelCommit(c, got);
                prevLine = line;
                taken = true;
            }
        }
        if (!taken) {
            // The read's own search, and whatever it answers.
            uint32_t at = 0;
            if (trelFindRecord(log, ends, n, &at, &reads) != TREL_OK) break;
            ArenaReserve a{c, false, 0, false, false};
            if (trelCopyRecord(log, at, buf, trelArenaReserve, &a, &got) != TREL_OK) break;
            reads += got.lines;
            trelCommit(c, got);
            prevLine = at;
        }
        prev = got;
    }
    return TREL_OK;
}

}  // namespace

extern "C" {

TrelCursor* trel_cursor_create(TrelLog* log, uint32_t rec) {
    if (log == nullptr) return nullptr;
    auto* c = static_cast<TrelCursor*>(std::malloc(sizeof(TrelCursor)));
    if (c == nullptr) return nullptr;
    c->arena = static_cast<char*>(std::malloc(kBatchBytes));
    if (c->arena == nullptr) {
        std::free(c);
        return nullptr;
    }
    c->log = log;
    c->next = rec;
    c->batchFirst = rec;
    c->count = 0;
    c->index = 0;
    c->capacity = kBatchBytes;
    c->used = 0;
    return c;
}

int trel_cursor_next(TrelCursor* cursor, uint32_t* rec, const char** text, size_t* length) {
    if (cursor == nullptr || rec == nullptr || text == nullptr || length == nullptr) return TREL_ERR_NULL;
    if (cursor->index >= cursor->count) {
        if (int r = trelCursorFill(cursor)) {
            cursor->count = 0;
            cursor->index = 0;
            return r;
        }
    }
    const uint32_t i = cursor->index++;
    const Slot& s = cursor->slots[i];
    *rec = cursor->batchFirst + i;
    *text = cursor->arena + s.offset;
    *length = s.length;
    cursor->next = *rec + 1;
    return TREL_OK;
}

int trel_cursor_seek(TrelCursor* cursor, uint32_t rec) {
    if (cursor == nullptr) return TREL_ERR_NULL;
    cursor->next = rec;
    cursor->count = 0;
    cursor->index = 0;
    return TREL_OK;
}

void trel_cursor_destroy(TrelCursor* cursor) {
    if (cursor == nullptr) return;
    std::free(cursor->arena);
    std::free(cursor);
}

}  // extern "C"
