// Durability as a setting: when appends are put on stable storage. The
// library starts no thread, so an interval is kept only by appends and by
// explicit syncs.
#include <errno.h>

#include <ctime>

#include "trelGuards.h"
#include "trelInternal.h"

namespace {

int64_t trelMonotonicNs() noexcept {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int trelSyncNow(TrelLog* log) noexcept {
    Delegator& d = log->delegator;
    if (d.fnSync == nullptr) return TREL_OK;
    if (d.fnSync(&d) != 0) return TREL_ERR_ERRNO;
    log->tLastSyncNs = trelMonotonicNs();
    return TREL_OK;
}

int trelSyncAfterAppend(TrelLog* log) noexcept {
    const int interval = log->iSyncInterval;
    if (interval < 0) return TREL_OK;
    if (interval > 0 && trelMonotonicNs() - log->tLastSyncNs < int64_t(interval) * 1000000) return TREL_OK;
    return trelSyncNow(log);
}

extern "C" {

int trel_set_sync(TrelLog* log, int interval_ms) {
    if (log == nullptr) return TREL_ERR_NULL;
    if (interval_ms < -1) {
        errno = EINVAL;
        return TREL_ERR_ERRNO;
    }
    MutexGuard mutex;
    log->iSyncInterval = interval_ms;
    // An interval counts from here: the first append after it need not sync.
    log->tLastSyncNs = trelMonotonicNs();
    return TREL_OK;
}

int trel_sync(TrelLog* log) {
    if (log == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    if (!log->iOpen) return TREL_ERR_NOT_LOG;
    return trelSyncNow(log);
}

}  // extern "C"
