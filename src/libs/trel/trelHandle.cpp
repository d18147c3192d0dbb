// The handle's life: creation, reset, release, accessors and result texts.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "trelGuards.h"
#include "trelInternal.h"

namespace {

#define TREL_MESSAGE_(name, value, cxx, text) text,
constexpr const char* kMessages[] = {TREL_RESULT_MAP(TREL_MESSAGE_)};
#undef TREL_MESSAGE_
constexpr int kResultCount = int(sizeof kMessages / sizeof kMessages[0]);

// Message i belongs to result i: the list must be dense from 0, in order.
#define TREL_VALUE_(name, value, cxx, text) value,
constexpr int kValues[] = {TREL_RESULT_MAP(TREL_VALUE_)};
#undef TREL_VALUE_
constexpr bool trelDense() {
    for (int i = 0; i < kResultCount; ++i)
        if (kValues[i] != i) return false;
    return true;
}
static_assert(trelDense(), "one message per result code, in the order of the values");

}  // namespace

void trelInit(TrelLog* log) noexcept {
    log->szFileName = nullptr;
    log->iFd = -1;
    Delegator& d = log->delegator;
    trelSetOps(&d, kDetached);
    d.iType = TREL_ACCESS_MMAP;
    d.iFd = -1;
    trelMarkClean(&d);
    log->iOpenFlags = 0;
    log->iOpen = 0;
    log->iLineLength = 0;
    log->iNumLines = 0;
    log->iTextFormat = 0;
    log->iLockDepth = 0;
    trelResetEnds(log);
    log->iNumRetries = kDefaultRetries;
    log->iHeaderBytes = 0;
    log->iSyncInterval = -1;
    log->tLastSyncNs = 0;
    log->pScratch = nullptr;
    log->iProbeByRead = 0;
}

void trelResetEnds(TrelLog* log) noexcept {
    log->iRecBase = 0;
    log->iFirstRec = 0;
    log->iFirstLine = 0;
    log->iLastLine = 0;
    log->iEmpty = 1;
    log->iFirstChecked = 0;
}

void trelRelease(TrelLog* log) noexcept {
    std::free(log->pScratch);
    log->pScratch = nullptr;
    if (log->szFileName == nullptr) return;
    Delegator& d = log->delegator;
    // An attached stream owns the descriptor and closes it itself.
    const bool streamOwnsFd = d.fnClose != nullptr && d.iType == TREL_ACCESS_FILE;
    // What a sync setting still owes is synced before the file goes; the
    // result has no caller to reach (trel_sync first, to learn it).
    if (log->iSyncInterval >= 0 && d.fnSync != nullptr) d.fnSync(&d);
    if (d.fnClose != nullptr) d.fnClose(&d);
    if (!streamOwnsFd && log->iFd >= 0) close(log->iFd);
    std::free(log->szFileName);
    log->szFileName = nullptr;
    log->iFd = -1;
}

int trelKeepAboveStdio(int fd) noexcept {
    if (fd > STDERR_FILENO) return fd;
    // On 0 to 2 the program's own reads, writes and messages would reach the log.
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ErrnoKeeper keep;
    close(fd);
    return high;
}

void trelReleaseForReuse(TrelLog* log) noexcept {
    if (log->szFileName == nullptr && log->iFd < 0) return;
    const int32_t kind = log->delegator.iType;
    const int retries = log->iNumRetries;
    const int sync = log->iSyncInterval;
    trelReset(log);
    log->delegator.iType = kind;
    log->iNumRetries = retries;
    log->iSyncInterval = sync;
}

void trelReset(TrelLog* log) noexcept {
    // Failure paths reset before returning -1: the caller's errno survives.
    ErrnoKeeper keep;
    trelRelease(log);
    trelInit(log);
    // Without a file there is no lock to ask for; reads answer 7 at once.
    log->iLocal = 0;
}

extern "C" {

TrelLog* trel_create(void) {
    auto* log = static_cast<TrelLog*>(std::calloc(1, sizeof(TrelLog)));
    if (log == nullptr) return nullptr;
    trelInit(log);
    log->iLocal = 0;  // a handle with no file never requests a lock
    return log;
}

int trel_setAccessMode(TrelLog* log, int mode) {
    if (log == nullptr) return TREL_ERR_NULL;
    log->delegator.iType = mode;
    return TREL_OK;
}

void trel_close_file(TrelLog* log) {
    if (log == nullptr) return;
    MutexGuard mutex;
    trelReset(log);
}

void trel_destroy(TrelLog* log) {
    if (log == nullptr) return;
    {
        // Closing a descriptor drops every fcntl lock the process holds on
        // the file, another thread's too: never while one is held.
        MutexGuard mutex;
        trelRelease(log);
    }
    std::free(log);
}

void trel_set_num_retries(TrelLog* log, int count) {
    MutexGuard mutex;
    log->iNumRetries = count < 0 ? 0 : count;
}

int trel_get_num_retries(TrelLog* log) {
    MutexGuard mutex;
    return log->iNumRetries;
}

uint16_t trel_get_line_length(TrelLog* log) {
    MutexGuard mutex;
    return static_cast<uint16_t>(log->iLineLength - (trelLineHeaderSize(log) + 1));
}

time_t trel_get_createtime(TrelLog* log) {
    MutexGuard mutex;
    return log->tCreateTime;
}

int trel_get_fd(TrelLog* log) {
    MutexGuard mutex;
    return log->iFd;
}

const char* trel_error_str(int code) {
    if (code < 0) return std::strerror(errno);
    if (code >= kResultCount) return "Unknown Error.";
    return kMessages[code];
}

}  // extern "C"
