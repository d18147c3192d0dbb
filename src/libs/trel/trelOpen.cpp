// Opening an existing log of either variant.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "trelGuards.h"
#include "trelInternal.h"

namespace {

// Undoes a partial open: the handle ends Empty.
int trelAbandon(TrelLog* log, int result) noexcept {
    trelReset(log);
    return result;
}

}  // namespace

extern "C" int trel_open_file(TrelLog* log, const char* path, int access) {
    if (log == nullptr || path == nullptr) return TREL_ERR_NULL;
    struct stat st;
    if (stat(path, &st) != 0) return TREL_ERR_ERRNO;
    if (st.st_size < kSmallestLogFile) return TREL_ERR_NOT_LOG;

    const int flags = access == 1 ? O_RDWR : O_RDONLY;
    // Close-on-exec: a program's children must not keep the log and its locks.
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return TREL_ERR_ERRNO;

    MutexGuard mutex;
    trelReleaseForReuse(log);
    if ((fd = trelKeepAboveStdio(fd)) < 0) return TREL_ERR_ERRNO;
    log->szFileName = strdup(path);
    if (log->szFileName == nullptr) {
        ErrnoKeeper keep;
        close(fd);
        return TREL_ERR_ERRNO;
    }
    log->iFd = fd;
    log->iOpenFlags = flags;
    log->iLocal = trelIsLocalFile(log);

    TrelHeader header{};
    {
        FileLockGuard lock(log, TREL_LOCK_READ);
        if (int r = lock.result()) return trelAbandon(log, r);
        if (int r = trelGetHeader(log, &header)) {
            lock.release();
            return trelAbandon(log, r);
        }
        log->iTextFormat = header.iTextFormat;
        // Measured again under the lock: a writer may have been re-creating it.
        struct stat now;
        // A header whose lines could not be addressed inside the file, or
        // could not hold their own line header, is not a log we can read.
        if (fstat(fd, &now) != 0 || !trelUsableGeometry(header, uint64_t(now.st_size))) {
            lock.release();
            return trelAbandon(log, TREL_ERR_NOT_LOG);
        }
    }

    Delegator& d = log->delegator;
    const int attached = d.iType == TREL_ACCESS_FILE ? fileOpen(&d, fd, access)
                                                     : mmapOpen(&d, fd, access, header.iFileSize);
    if (attached != 0) return trelAbandon(log, TREL_ERR_ERRNO);

    FileLockGuard lock(log, TREL_LOCK_READ);
    if (int r = lock.result()) return trelAbandon(log, r);
    // Unlocked since the header was read: the map's length came from it.
    log->iHeaderBytes = uint8_t(header.iTextFormat ? kTextHeaderBytes : kBinHeaderSize);
    if (int r = trelCheckSameFile(log)) {
        lock.release();
        return trelAbandon(log, r);
    }
    log->iOpen = 1;
    std::atomic_ref<uint32_t>(log->iOpenGeneration).fetch_add(1, std::memory_order_relaxed);
    log->iLineLength = header.iLineLength;
    log->iNumLines = trelLinesIn(header);
    trelResetEnds(log);
    log->iNumRetries = kDefaultRetries;
    log->tCreateTime = header.iCreateTime;

    // Empty is a finding; a line the back-end cannot read is a failure, and
    // the file is not open.
    const auto ok = [](int r) { return r == TREL_OK || r == TREL_NO_LINES; };
    uint32_t ignored;
    // A small file's probes meet pages that a fault around one of them mapped.
    log->iProbeByRead = header.iFileSize > kProbeByReadBytes;
    int r = trelFirstAbsRec(log, &ignored);
    if (ok(r)) r = trelLastAbsRec(log, &ignored);
    if (ok(r)) r = trelResetRecs(log);
    log->iProbeByRead = 0;
    if (!ok(r)) {
        lock.release();
        return trelAbandon(log, r);
    }
    return TREL_OK;
}
