// The commands' read-only questions to a handle (trelInspect.h).
#include "trelInspect.h"

#include "trelGuards.h"
#include "trelInternal.h"

int trelInspectEnds(TrelLog* log, TrelInspectEnds* ends) noexcept {
    if (log == nullptr || ends == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    // A failed lock returns before *ends is written, so the caller's struct keeps its old
    // contents.
    if (int r = lock.result()) return r;
    int r = trelFirstAbsRec(log, &ends->oldest);
    if (r == TREL_OK) r = trelLastAbsRec(log, &ends->newest);
    ends->oldestLine = log->iFirstLine;
    ends->newestLine = log->iLastLine;
    // The line fields were copied from the handle whatever the searches returned, so they are
    // cleared here.
    if (r == TREL_NO_LINES) *ends = TrelInspectEnds{};
    return r;
}

bool trelInspectUsesFileLocks(const TrelLog* log) noexcept {
    if (log == nullptr) return false;
    MutexGuard mutex;
    return log->iLocal != 0;
}

int trelInspectReadLocked(TrelLog* log, int (*read)(void* ctx), void* ctx) noexcept {
    if (log == nullptr || read == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return r;
    // Library calls made by read nest: the mutex is recursive, and on a local file another read
    // lock request only raises iLockDepth.
    return read(ctx);
}
