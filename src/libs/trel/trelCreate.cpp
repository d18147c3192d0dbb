// Creating (or re-creating) a text log of fixed size.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "trelGuards.h"
#include "trelInternal.h"

namespace {

// Takes the file's blocks now: a full file system is ENOSPC here, never a
// fault in the map or a lost line later.
int trelReserve(int fd, uint32_t size) noexcept {
    int r = posix_fallocate(fd, 0, off_t(size));
    if (r == 0) return 0;
    if (r != EOPNOTSUPP && r != EINVAL && r != ENODEV) {
        errno = r;
        return -1;
    }
    // The file system takes no reservation: writing the zeros takes the blocks.
    static constexpr char kZeros[4096] = {};
    for (uint32_t at = 0; at < size;) {
        const ssize_t n = pwrite(fd, kZeros, std::min<uint32_t>(sizeof kZeros, size - at), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        at += uint32_t(n);
    }
    return 0;
}

// Writes the header, N empty lines and the tail, and the magic last: a
// creation cut short at any point leaves a file that opening refuses.
// Zero-length pieces are skipped: the stream back-end would report them as
// failures.
int trelWriteEmptyLog(Delegator& d, const char* header, uint32_t size, uint32_t L, uint32_t N,
                      int textFormat) noexcept {
    const bool crc = textFormat == kFormatTextCrc;
    const int kMagic = crc ? int(sizeof kCrcMagic - 1) : int(sizeof kTextMagic - 1);
    const char* empty = crc ? kCrcEmptyLineHeader : kEmptyLineHeader;
    const uint32_t H = uint32_t(trelLineHeaderBytes(textFormat));
    const uint32_t overhead = H + 1;
    if (int r = d.fnSeek(&d, kMagic)) return r;
    if (int r = d.fnWrite(&d, header + kMagic, kTextHeaderBytes - kMagic)) return r;
    if (int r = d.fnWrite(&d, "\n", 1)) return r;
    for (uint32_t i = 0; i < N; ++i) {
        if (int r = d.fnWrite(&d, empty, H)) return r;
        if (L > overhead)
            if (int r = d.fnWriteChar(&d, kTextFill, L - overhead)) return r;
        if (int r = d.fnWriteChar(&d, '\n', 1)) return r;
    }
    const uint32_t tail = (size - kTextHeaderSize) % L;
    if (tail > 0) {
        const uint32_t head = std::min<uint32_t>(tail - 1, H);
        if (head > 0)
            if (int r = d.fnWrite(&d, empty, head)) return r;
        if (tail > overhead)
            if (int r = d.fnWriteChar(&d, kTextFill, tail - overhead)) return r;
        if (int r = d.fnWriteChar(&d, '\n', 1)) return r;
    }
    if (int r = d.fnFlush(&d)) return r;
    if (int r = d.fnSeek(&d, 0)) return r;
    if (int r = d.fnWrite(&d, header, kMagic)) return r;
    return d.fnFlush(&d);
}

int trelNewFile(TrelLog* log, const char* path, uint32_t size, uint16_t chars, int textFormat) noexcept {
    // No O_TRUNC: an existing file is emptied only under the write lock.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return TREL_ERR_ERRNO;
    const uint16_t L = trelLineLengthFor(chars, textFormat);
    const uint32_t minimum = 2u * L + kTextHeaderSize;
    if (size < minimum) size = minimum;

    MutexGuard mutex;
    trelReleaseForReuse(log);
    if ((fd = trelKeepAboveStdio(fd)) < 0) return TREL_ERR_ERRNO;
    log->szFileName = strdup(path);
    if (log->szFileName == nullptr) {
        close(fd);
        return TREL_ERR_ERRNO;
    }
    const uint32_t created = uint32_t(time(nullptr));
    log->iFd = fd;
    log->iOpenFlags = O_RDWR;
    log->iOpen = 1;
    std::atomic_ref<uint32_t>(log->iOpenGeneration).fetch_add(1, std::memory_order_relaxed);
    log->iLineLength = L;
    log->iNumLines = (size - kTextHeaderSize) / L;
    log->iTextFormat = textFormat;
    trelResetEnds(log);
    log->iNumRetries = kDefaultRetries;
    log->tCreateTime = created;
    log->iLocal = trelIsLocalFile(log);

    Delegator& d = log->delegator;
    const int attached = d.iType == TREL_ACCESS_FILE ? fileOpen(&d, fd, 1) : mmapOpen(&d, fd, 1, size);
    if (attached != 0) {
        trelReset(log);
        return TREL_ERR_ERRNO;
    }

    FileLockGuard lock(log, TREL_LOCK_WRITE);
    if (int r = lock.result()) {
        trelReset(log);  // the file is left as it was
        return r;
    }
    int result = TREL_OK;
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, off_t(size)) != 0 || trelReserve(fd, size) != 0) {
        result = TREL_ERR_ERRNO;
    } else {
        char header[kTextHeaderBytes];
        trelEncodeHeader(header, size, L, created, textFormat);
        result = trelWriteEmptyLog(d, header, size, L, log->iNumLines, textFormat);
        std::memcpy(log->aHeader, header, kTextHeaderBytes);
        log->iHeaderBytes = kTextHeaderBytes;
    }
    if (result != TREL_OK) {
        lock.release();
        trelReset(log);
    }
    return result;
}

}  // namespace

extern "C" {

int trel_new_file(TrelLog* log, const char* path, uint32_t size, uint16_t chars) {
    if (log == nullptr || path == nullptr) return TREL_ERR_NULL;
    return trelNewFile(log, path, size, chars, kFormatText);
}

int trel_new_file_ex(TrelLog* log, const char* path, uint32_t lines, uint16_t chars, unsigned flags) {
    if (log == nullptr || path == nullptr) return TREL_ERR_NULL;
    if ((flags & ~TREL_CREATE_CHECKSUMS) != 0) {
        errno = EINVAL;
        return TREL_ERR_ERRNO;
    }
    const int textFormat = (flags & TREL_CREATE_CHECKSUMS) ? kFormatTextCrc : kFormatText;
    const uint64_t size = uint64_t(lines) * (uint64_t(chars) + uint64_t(trelLineHeaderBytes(textFormat)) + 1) +
                          kTextHeaderSize;
    if (size > UINT32_MAX) {
        errno = EOVERFLOW;
        return TREL_ERR_ERRNO;
    }
    return trelNewFile(log, path, uint32_t(size), chars, textFormat);
}

int trel_new_file_nl(TrelLog* log, const char* path, uint32_t lines, uint16_t chars) {
    return trel_new_file_ex(log, path, lines, chars, 0);
}

}  // extern "C"
