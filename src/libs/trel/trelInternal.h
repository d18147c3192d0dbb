// Private to the trel library and its tests: the handle record, the storage
// back-end table and the internal routines. Nothing here is exported from the
// shared library.
#ifndef TREL_INTERNAL_H
#define TREL_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "trel.h"

#define TREL_INTERNAL __attribute__((visibility("hidden")))
#include "trelLayout.h"

#include "trelMsg.h"

struct Delegator;

// A storage back-end's operations, one constant table per back-end. They
// take the Delegator, never the handle, and return 0 on success.
struct DelegatorOps {
    int (*fnWrite)(Delegator*, const void* bytes, size_t count);
    int (*fnWriteChar)(Delegator*, int ch, size_t count);
    int (*fnRead)(Delegator*, void* buffer, size_t count);
    int (*fnSeek)(Delegator*, long offset);
    int (*fnFlush)(Delegator*);
    int (*fnClose)(Delegator*);
    // Puts what was written since the last sync on stable storage and waits
    // for it (0 at once when nothing was); -1 with errno when it failed.
    int (*fnSync)(Delegator*);
};

// The attached back-end: its operations (copied from its table) and its state.
struct Delegator : DelegatorOps {
    int32_t iType;
    void* pData;
    size_t iMapLength;
    unsigned char* pMapCursor;
    int iFd;  // the descriptor under the stream or map, for sync and fault checks
    // The byte range [iDirtyFrom, iDirtyTo) written since the last sync;
    // empty when iDirtyFrom >= iDirtyTo.
    size_t iDirtyFrom;
    size_t iDirtyTo;
    // The map's bytes this handle made ready for writing in one go, as a
    // stretch round the ring of lines: iReadyLines lines from iReadyFirst.
    uint32_t iReadyFirst;
    uint32_t iReadyLines;
};

inline void trelMarkClean(Delegator* d) noexcept {
    d->iDirtyFrom = SIZE_MAX;
    d->iDirtyTo = 0;
}
inline void trelMarkDirty(Delegator* d, size_t from, size_t count) noexcept {
    if (from < d->iDirtyFrom) d->iDirtyFrom = from;
    if (from + count > d->iDirtyTo) d->iDirtyTo = from + count;
}
inline bool trelIsDirty(const Delegator* d) noexcept { return d->iDirtyFrom < d->iDirtyTo; }

inline constexpr DelegatorOps kDetached = {};

// Sets the six operations from a back-end's table (kDetached empties them).
inline void trelSetOps(Delegator* d, const DelegatorOps& ops) noexcept { static_cast<DelegatorOps&>(*d) = ops; }
// After a back-end's close: no operations, no stream or map. iType stays.
inline void trelDetach(Delegator* d) noexcept {
    trelSetOps(d, kDetached);
    d->pData = nullptr;
}

struct TrelLog {
    char* szFileName;
    int iFd;
    Delegator delegator;
    int iOpenFlags;
    int iOpen;
    uint32_t iRecBase;
    uint32_t iFirstRec;
    uint32_t iFirstLine;
    uint32_t iLastLine;
    uint16_t iLineLength;
    uint32_t iNumLines;
    int iTextFormat;
    int iEmpty;
    int iLocal;
    int iLockDepth;
    int16_t sLockType;
    int iNumRetries;
    time_t tCreateTime;
    // The header as read at open or written at creation, and its length (84
    // text, 12 binary; 0 until the file is open): a locked operation that
    // finds other bytes there now works on a file re-created under it.
    unsigned char aHeader[kTextHeaderBytes];
    uint8_t iHeaderBytes;
    // 0 until an oldest-record search has confirmed the cached oldest line
    // since the last open or create: the initial cache (record 0 at line 0)
    // is a guess, not a finding.
    int iFirstChecked;
    // trel_set_sync's interval (-1 none, 0 every append, N ms), and when the
    // last sync, or the setting, was made (CLOCK_MONOTONIC, ns).
    int iSyncInterval;
    int64_t tLastSyncNs;
    // One line's bytes, for the checks of the checksummed variant's header
    // reads (null until needed; freed with the file).
    unsigned char* pScratch;
    // Counts opens and creations through this handle (kept across them), so
    // that a cursor knows its read-ahead came from another file. Read by
    // cursors outside the mutex, through std::atomic_ref.
    uint32_t iOpenGeneration;
    // 1 while an open's end searches run: on the map, their line headers
    // come by pread, as a first touch of each page would cost a fault and,
    // at the unmap, its teardown, for a few bytes of many pages.
    int iProbeByRead;
};

// Files above this size have an open's end searches read by pread.
inline constexpr uint32_t kProbeByReadBytes = 1u << 20;

// A line that fails its checksum or its variant's form, as the checksummed
// variant's header reads report it. Never a public result.
inline constexpr int kTrelDamagedLine = 100;

enum : int { kDefaultRetries = 200, kMaxRetries = 2147483 };

// Handle.
TREL_INTERNAL void trelInit(TrelLog* log) noexcept;
// No record known: the cached ends and the relative base back to 0, as for a
// new file (its searches find the ends again).
TREL_INTERNAL void trelResetEnds(TrelLog* log) noexcept;
// Releases the back-end, descriptor and name of an open file; no mutex.
TREL_INTERNAL void trelRelease(TrelLog* log) noexcept;
// Release and reset: the handle ends Empty, as after trel_close_file.
TREL_INTERNAL void trelReset(TrelLog* log) noexcept;
// Opening or creating through a handle that holds a file: release it, keep
// the chosen back-end kind and retry count. Under the mutex.
TREL_INTERNAL void trelReleaseForReuse(TrelLog* log) noexcept;
// A new descriptor of a log, moved above 2 when it is a standard stream's
// number (the low one closed); -1 with errno when none is free. Under the
// mutex: closing may drop locks.
TREL_INTERNAL int trelKeepAboveStdio(int fd) noexcept;

// Library mutex (recursive, process-wide).
TREL_INTERNAL int trelSafeMutexLock() noexcept;
TREL_INTERNAL int trelSafeMutexUnlock() noexcept;
// For tests: the nesting depth the calling thread holds (0 if it holds none).
TREL_INTERNAL int trelMutexDepthForThisThread() noexcept;

// File lock.
TREL_INTERNAL int trelIsLocalFile(TrelLog* log) noexcept;
TREL_INTERNAL int trelSafeFileLock(TrelLog* log, int16_t lockType) noexcept;
TREL_INTERNAL int trelSafeFileUnlock(TrelLog* log) noexcept;
struct timespec;
// 0 once more than boundMicros have passed since start (CLOCK_MONOTONIC);
// else pauses 1 ms and returns 1.
TREL_INTERNAL int trelSleepWithCheck(const struct timespec* start, int32_t boundMicros) noexcept;

// The file-system type name of a descriptor's file ("nfs", "ext2/ext3", ...),
// written into name; returns 0, or -1 when the descriptor cannot be queried.
TREL_INTERNAL int trelFsTypeName(int fd, char* name, size_t size) noexcept;
// For tests: a type name that every query reports instead; null restores.
TREL_INTERNAL void trelSetFsTypeNameOverride(const char* name) noexcept;

// Headers read from the file (the codec is in trelLayout.h).
TREL_INTERNAL uint32_t trelAbsLineToPos(const TrelLog* log, uint32_t line) noexcept;
// The file header from the descriptor's current offset; 0, 7 or 12.
TREL_INTERNAL int trelGetHeader(TrelLog* log, TrelHeader* header) noexcept;
// 0, 9 for an empty line, kTrelDamagedLine (checksummed variant only), or
// the back-end's failure.
TREL_INTERNAL int trelGetRecHeader(TrelLog* log, uint32_t line, TrelLineHeader* header) noexcept;
// The handle's line scratch, L bytes; null without memory.
TREL_INTERNAL unsigned char* trelScratch(TrelLog* log) noexcept;
// Is the file still the one the handle opened (its header bytes unchanged)?
// 0; -1 with errno ESTALE when not; a failing read's result when the header
// cannot be read.
TREL_INTERNAL int trelCheckSameFile(TrelLog* log) noexcept;

// Appending. trel_write_rec, also telling in *stored (when not null) how many
// records are whole in the file, on failure too: those before the one that
// failed, whose lines all reached the file.
TREL_INTERNAL int trelWriteRecords(TrelLog* log, const char* text, uint32_t* stored) noexcept;
// The sync an append owes under the handle's setting, after its records are
// written; 0 when none is due. Under the mutex.
TREL_INTERNAL int trelSyncAfterAppend(TrelLog* log) noexcept;
// The sync itself, whatever the setting: 0, or -1 with errno. Under the mutex.
TREL_INTERNAL int trelSyncNow(TrelLog* log) noexcept;
// The length of the first line of text, up to its newline; *next
// is the text after it, or null when none follows.
TREL_INTERNAL size_t trelLineSpan(const char* text, const char** next) noexcept;
// The same within [text, end), where *end is the text's NUL: a look for one
// byte over a known length, for texts of many records.
inline size_t trelLineSpan(const char* text, const char* end, const char** next) noexcept {
    const char* nl = static_cast<const char*>(std::memchr(text, '\n', size_t(end - text)));
    if (nl == nullptr) {
        *next = nullptr;
        return size_t(end - text);
    }
    *next = nl + 1 != end ? nl + 1 : nullptr;
    return size_t(nl - text);
}

// Searching. Both ends of a log the library wrote, by bisection: false when
// the log has another shape or a line cannot be read. The mutex and read
// lock are held.
TREL_INTERNAL bool trelBisectEnds(TrelLog* log, uint32_t* firstLine, uint32_t* firstRec,
                                  uint32_t* lastLine) noexcept;

// Reading. Callers hold the mutex and the read lock; the ends stay valid
// while they do.
struct TrelEnds {
    uint32_t first;  // F, the oldest record's number
    uint32_t last;   // Z, the newest's
    uint32_t count;  // K = Z - F + 1 (0 stands for 2^32)
    uint32_t lines;  // M, the lines in use for interpolation
};
// Refreshes both ends as a read does: 0, 4 for no record, or a search failure.
// The searches of trel_first_abs_rec and trel_last_abs_rec, and the base
// of trel_reset_recs, for callers that hold the mutex and the file lock.
TREL_INTERNAL int trelFirstAbsRec(TrelLog* log, uint32_t* rec) noexcept;
TREL_INTERNAL int trelLastAbsRec(TrelLog* log, uint32_t* rec) noexcept;
TREL_INTERNAL int trelResetRecs(TrelLog* log) noexcept;
TREL_INTERNAL int trelReadEnds(TrelLog* log, TrelEnds* ends) noexcept;
// 0 when F <= n <= Z (modulo 2^32), else 4 (newer) or 5 (older).
// Inline: the cursor asks it once per record.
inline int trelRecordInRange(const TrelEnds& ends, uint32_t n) noexcept {
    if (int32_t(n - ends.first + 1) > int32_t(ends.count)) return TREL_EOF;
    if (int32_t(ends.last - n + 1) > int32_t(ends.count)) return TREL_SOF;
    return TREL_OK;
}
// The interpolated line of record n.
TREL_INTERNAL uint32_t trelEstimateLine(const TrelLog* log, const TrelEnds& ends, uint32_t n) noexcept;
// The first line that a read of record n copies, or 4, 5 or a back-end
// failure; *reads counts the line headers read.
TREL_INTERNAL int trelFindRecord(TrelLog* log, const TrelEnds& ends, uint32_t n, uint32_t* first,
                                 uint32_t* reads) noexcept;
// Where a copied record goes: room for `bytes` (text and NUL) of the record
// whose first line carries recNum, or null to give up (TREL_ERR_NOMEM).
using TrelReserveFn = char* (*)(void* ctx, uint32_t recNum, size_t bytes) noexcept;
struct TrelCopied {
    uint32_t recNum;  // the number on its first line
    uint32_t lines;   // lines copied, all carrying recNum
    size_t length;    // text bytes, final newline included, NUL not
    bool anyEmpty;    // a copied line decodes as an empty one
    bool cut;         // its lines stop before the bytes its first line claims
    bool startMark;   // its first line is marked as a record's first (always,
                      // but in the checksummed variant)
};
// Copies the record whose first line is `line`, using buf (L bytes). A line
// that fails its check gives -1 with EBADMSG; with stopAtDamage, a damaged
// first line gives kTrelDamagedLine and a damaged later line ends the record
// there, cut.
TREL_INTERNAL int trelCopyRecord(TrelLog* log, uint32_t line, unsigned char* buf, TrelReserveFn reserve,
                                 void* ctx, TrelCopied* got, bool stopAtDamage = false) noexcept;

// Frees the memory a destroyed cursor left for the next one (kept at most
// one at a time); for tests that count what is allocated.
TREL_INTERNAL void trelCursorReleaseSpare() noexcept;

// A cursor's batch ends past any of these bounds, but always takes one
// record, so that a writer waits behind one batch at most. 256 KiB of lines
// is well under 100 microseconds under the lock, far below a writer's 1 ms
// pause, and half the lock and read calls of 128 KiB; it still fits a core's
// second-level cache, where the lines are looked at after the read.
#ifndef TREL_SMALL_CURSOR_BATCHES
inline constexpr size_t kCursorBatchBytes = 256 * 1024;
inline constexpr uint32_t kCursorBatchRecords = 2000;
inline constexpr uint32_t kCursorBatchLineReads = 16 * 1024;
#else
inline constexpr size_t kCursorBatchBytes = 256;
inline constexpr uint32_t kCursorBatchRecords = 3;
inline constexpr uint32_t kCursorBatchLineReads = 8;
#endif

// Back-ends. C names, so that a test can interpose on them at link time.
extern "C" {
TREL_INTERNAL int fileOpen(Delegator* d, int fd, int access) noexcept;
TREL_INTERNAL int mmapOpen(Delegator* d, int fd, int access, size_t length) noexcept;
}

// Is this the mapped back-end attached?
TREL_INTERNAL bool trelIsMapped(const Delegator* d) noexcept;
// Before a write of `count` bytes at `offset` in the map: maps the pages
// for writing in one call where they would otherwise fault one by one.
// False when it did not try: too few pages, or a host without the call.
TREL_INTERNAL bool trelPrepareWrite(Delegator* d, size_t offset, size_t count) noexcept;
// Writes `count` lines of `lineLength` bytes from `lines` into the map at
// `offset` (no wrap): 0, or -1 with errno; *done is the lines put whole.
TREL_INTERNAL int trelMapPutLines(Delegator* d, size_t offset, const unsigned char* lines, size_t lineLength,
                                  size_t count, size_t* done) noexcept;
// Reads `count` whole lines from `line` on (no wrap) into `to`: 0, or the
// back-end's result.
TREL_INTERNAL int trelReadLines(TrelLog* log, uint32_t line, uint32_t count, void* to) noexcept;

// Data bytes one line holds (D); negative when a line cannot hold its header.
inline int trelDataBytes(const TrelLog* log) noexcept {
    return trelDataBytesFor(log->iLineLength, log->iTextFormat);
}
inline int trelLineHeaderSize(const TrelLog* log) noexcept { return trelLineHeaderBytes(log->iTextFormat); }

#endif
