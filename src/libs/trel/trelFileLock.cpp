// The whole-file advisory lock: non-blocking fcntl requests retried within a
// bound on attempts and on time, nested per handle, skipped on NFS.
//
// Classic process-owned locks, not open-file-description locks: OFD locks
// cost the same and survive a close elsewhere in the process, but a child of
// fork() would share their owner, take the lock while the parent holds it and
// drop it under the parent. The library closes descriptors only under its
// mutex, so its own closes never drop a lock held by another thread.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <string_view>

#include "trelGuards.h"
#include "trelInternal.h"

namespace {

struct flock trelWholeFile(short type) noexcept {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end of the file, however large it grows
    return fl;
}

short trelHostLockType(int16_t lockType) noexcept {
    return lockType == TREL_LOCK_WRITE ? F_WRLCK : F_RDLCK;
}

}  // namespace

int trelIsLocalFile(TrelLog* log) noexcept {
    char name[32];
    if (trelFsTypeName(log->iFd, name, sizeof name) != 0) return 0;
    return std::string_view(name) == "nfs" ? 0 : 1;
}

int trelSleepWithCheck(const struct timespec* start, int32_t boundMicros) noexcept {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) now = *start;
    const int64_t elapsed = int64_t(now.tv_sec - start->tv_sec) * 1000000 +
                            int64_t(now.tv_nsec - start->tv_nsec) / 1000;
    if (elapsed > boundMicros) return 0;
    poll(nullptr, 0, 1);
    return 1;
}

int trelSafeFileLock(TrelLog* log, int16_t lockType) noexcept {
    if (!log->iLocal) return trelCheckSameFile(log);
    struct flock fl = trelWholeFile(trelHostLockType(lockType));

    if (log->iLockDepth > 0) {
        ++log->iLockDepth;
        if (lockType == TREL_LOCK_WRITE && log->sLockType == TREL_LOCK_READ) {
            // No library path upgrades a lock; one attempt, as documented.
            fcntl(log->iFd, F_SETLK, &fl);
            log->sLockType = TREL_LOCK_WRITE;
        }
        return 0;
    }

    // Settings above kMaxRetries would overflow the microsecond bound.
    const int attempts =
        (log->iNumRetries > 0 && log->iNumRetries <= kMaxRetries) ? log->iNumRetries : kMaxRetries;
    struct timespec start {};
    bool started = false;
    const int32_t bound = attempts * 1000;

    for (int tried = 0; tried < attempts; ++tried) {
        if (fcntl(log->iFd, F_SETLK, &fl) == 0) {
            log->iLockDepth = 1;
            log->sLockType = lockType;
            // Checked once per outermost lock: nested requests see the same file.
            if (int r = trelCheckSameFile(log)) {
                ErrnoKeeper keep;  // ESTALE, whatever the release says
                trelSafeFileUnlock(log);
                return r;
            }
            return 0;
        }
        // A busy lock is EAGAIN here; EACCES is a refusal that waiting does not
        // mend (as from a network lock manager), so it fails at once.
        if (errno == EACCES) return TREL_ERR_ERRNO;
        // The clock starts at the first refusal: a lock had at once costs
        // one host call, not two.
        if (!started) {
            // Monotonic: a step of the wall clock neither stretches nor cuts the bound.
            if (clock_gettime(CLOCK_MONOTONIC, &start) != 0) start = timespec{};
            started = true;
        }
        if (!trelSleepWithCheck(&start, bound)) return TREL_ERR_LOCK;
    }
    return TREL_ERR_LOCK;
}

int trelSafeFileUnlock(TrelLog* log) noexcept {
    if (!log->iLocal) return 0;
    if (--log->iLockDepth > 0) return 0;
    struct flock fl = trelWholeFile(F_UNLCK);
    return fcntl(log->iFd, F_SETLK, &fl) == 0 ? 0 : TREL_ERR_ERRNO;
}
