// The stream back-end: a stdio stream on the handle's descriptor.
#include <stdio_ext.h>

#include <cstdio>

#include "trelInternal.h"

namespace {

FILE* stream(Delegator* d) noexcept { return static_cast<FILE*>(d->pData); }

int _fmWrite(Delegator* d, const void* bytes, size_t count) noexcept {
    return fwrite(bytes, count, 1, stream(d)) == 1 ? 0 : -1;
}

int _fmWriteChar(Delegator* d, int ch, size_t count) noexcept {
    const unsigned char byte = static_cast<unsigned char>(ch);
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) written += fwrite(&byte, 1, 1, stream(d));
    return written > 0 ? 0 : -1;
}

int _fmRead(Delegator* d, void* buffer, size_t count) noexcept {
    // A read right after writes that _fmSeek let run on needs the
    // positioning call that the stream library asks for between the two.
    if (__fwriting(stream(d)) && fseek(stream(d), 0, SEEK_CUR) != 0) return -1;
    return fread(buffer, count, 1, stream(d)) == 1 ? 0 : -1;
}

int _fmSeek(Delegator* d, long offset) noexcept {
    FILE* fp = stream(d);
    // Writing on where the last write ended keeps the lines of one append
    // in the buffer, for one write(2) at its flush. Only read-ahead can be
    // stale, and a stream whose last operation was a write has none.
    if (__fwriting(fp) && ftell(fp) == offset) return 0;
    // glibc may keep read-ahead across a seek inside its buffer; a flush
    // first discards it, so the next read sees what other processes wrote.
    if (fflush(fp) != 0) return -1;
    return fseek(fp, offset, SEEK_SET);
}

int _fmFlush(Delegator* d) noexcept { return fflush(stream(d)); }

int _fmClose(Delegator* d) noexcept {
    const int result = fclose(stream(d));
    d->pData = nullptr;
    d->fnWrite = nullptr;
    d->fnWriteChar = nullptr;
    d->fnRead = nullptr;
    d->fnSeek = nullptr;
    d->fnFlush = nullptr;
    d->fnClose = nullptr;
    return result;
}

}  // namespace

extern "C" int fileOpen(Delegator* d, int fd, int access) noexcept {
    // "w+" on an existing descriptor reads and writes without truncating.
    FILE* fp = fdopen(fd, access == 1 ? "w+" : "r");
    if (fp == nullptr) return -1;
    d->pData = fp;
    d->iType = TREL_ACCESS_FILE;
    d->fnWrite = _fmWrite;
    d->fnWriteChar = _fmWriteChar;
    d->fnRead = _fmRead;
    d->fnSeek = _fmSeek;
    d->fnFlush = _fmFlush;
    d->fnClose = _fmClose;
    return 0;
}
