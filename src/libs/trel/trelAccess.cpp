// Reading headers from the file: the file header with read(2) on the
// descriptor (before a back-end is attached), line headers through the
// back-end. The bytes are decoded by the codec.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "trelInternal.h"

uint32_t trelAbsLineToPos(const TrelLog* log, uint32_t line) noexcept {
    return trelLinePos(log->iTextFormat, log->iLineLength, log->iNumLines, line);
}

int trelGetHeader(TrelLog* log, TrelHeader* header) noexcept {
    unsigned char* buf = log->aHeader;
    std::memset(buf, 0, kTextHeaderBytes);
    const ssize_t got = read(log->iFd, buf, kTextHeaderBytes);
    if (got < 0) return TREL_ERR_READ_PERM;
    return trelDecodeHeader(buf, size_t(got), header);
}

int trelCheckSameFile(TrelLog* log) noexcept {
    const size_t n = log->iHeaderBytes;
    if (n == 0) return 0;
    unsigned char now[kTextHeaderBytes];
    Delegator& d = log->delegator;
    if (d.iType == TREL_ACCESS_MMAP && d.fnRead != nullptr) {
        // A memory compare: no host call on the hot path.
        if (int r = d.fnSeek(&d, 0)) return r;
        if (int r = d.fnRead(&d, now, n)) return r;
    } else if (pread(log->iFd, now, n, 0) != ssize_t(n)) {
        errno = ESTALE;  // shorter than its header now
        return TREL_ERR_ERRNO;
    }
    if (std::memcmp(now, log->aHeader, n) == 0) return 0;
    errno = ESTALE;
    return TREL_ERR_ERRNO;
}

unsigned char* trelScratch(TrelLog* log) noexcept {
    if (log->pScratch == nullptr) log->pScratch = static_cast<unsigned char*>(std::malloc(log->iLineLength));
    return log->pScratch;
}

namespace {

// A line's first bytes through the back-end, or by pread while the handle
// asks for it on the map; a short pread goes through the map, which says
// why (the file cut short, a page it cannot give).
int trelReadProbe(TrelLog* log, uint32_t pos, unsigned char* buf, size_t count) noexcept {
    Delegator& d = log->delegator;
    if (log->iProbeByRead && trelIsMapped(&d) && pread(log->iFd, buf, count, off_t(pos)) == ssize_t(count))
        return d.fnSeek(&d, long(pos + count));
    if (int r = d.fnSeek(&d, long(pos))) return r;
    return d.fnRead(&d, buf, count);
}

}  // namespace

int trelGetRecHeader(TrelLog* log, uint32_t line, TrelLineHeader* header) noexcept {
    if (log->iTextFormat == kFormatTextCrc) {
        // The checksum covers the whole line: a header is trusted only with it.
        unsigned char* buf = trelScratch(log);
        if (buf == nullptr) return TREL_ERR_NOMEM;
        if (int r = trelReadProbe(log, trelAbsLineToPos(log, line), buf, log->iLineLength)) return r;
        trelDecodeLineHeader(buf, log->iTextFormat, header);
        if (header->iRecNum == 0 && header->iLength == 0 &&
            std::memcmp(buf, kCrcEmptyLineHeader, kCrcLineHeaderSize) == 0)
            return TREL_NO_LINES;
        return trelLineSound(buf, log->iLineLength, log->iTextFormat) ? TREL_OK : kTrelDamagedLine;
    }
    // Binary line headers are 8 bytes; reading 16 could leave a short line.
    unsigned char buf[kTextLineHeaderSize];
    if (int r = trelReadProbe(log, trelAbsLineToPos(log, line), buf, size_t(trelLineHeaderSize(log)))) return r;
    trelDecodeLineHeader(buf, log->iTextFormat, header);
    if (header->iRecNum == 0 && header->iLength == 0) return TREL_NO_LINES;
    return TREL_OK;
}

int trelReadLines(TrelLog* log, uint32_t line, uint32_t count, void* to) noexcept {
    const uint32_t pos = trelAbsLineToPos(log, line);
    const size_t bytes = size_t(count) * log->iLineLength;
    Delegator& d = log->delegator;
    if (trelIsMapped(&d)) {
        // Many lines from the map cost their page faults and, at the
        // unmap, tearing the pages down again: pread copies the same page
        // cache bytes without either. A short read (the file cut short)
        // goes through the map, which reports it.
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n = pread(log->iFd, static_cast<char*>(to) + done, bytes - done, off_t(pos + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        if (done == bytes) return TREL_OK;
    }
    if (int r = d.fnSeek(&d, long(pos))) return r;
    return d.fnRead(&d, to, bytes);
}

