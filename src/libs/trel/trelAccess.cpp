// Reading headers from the file: the file header with read(2) on the
// descriptor (before a back-end is attached), line headers through the
// back-end. The bytes are decoded by the codec.
#include <unistd.h>

#include "trelInternal.h"

uint32_t trelAbsLineToPos(const TrelLog* log, uint32_t line) noexcept {
    return trelLinePos(log->iTextFormat, log->iLineLength, log->iNumLines, line);
}

int trelGetHeader(TrelLog* log, TrelHeader* header) noexcept {
    unsigned char buf[kTextHeaderBytes];
    const ssize_t got = read(log->iFd, buf, sizeof buf);
    if (got < 0) return TREL_ERR_READ_PERM;
    return trelDecodeHeader(buf, size_t(got), header);
}

int trelGetRecHeader(TrelLog* log, uint32_t line, TrelLineHeader* header) noexcept {
    Delegator& d = log->delegator;
    // Binary line headers are 8 bytes; reading 16 could leave a short line.
    unsigned char buf[kTextLineHeaderSize];
    if (int r = d.fnSeek(&d, long(trelAbsLineToPos(log, line)))) return r;
    if (int r = d.fnRead(&d, buf, size_t(trelLineHeaderSize(log)))) return r;
    trelDecodeLineHeader(buf, log->iTextFormat, header);
    if (header->iRecNum == 0 && header->iLength == 0) return TREL_NO_LINES;
    return TREL_OK;
}
