// The mapped back-end: a shared map of the file. Its reads, writes and seeks
// are plain memory operations; the core keeps every access inside the map.
#include <sys/mman.h>

#include <cstring>

#include "trelInternal.h"

namespace {

unsigned char* base(Delegator* d) noexcept { return static_cast<unsigned char*>(d->pData); }

int _mmWrite(Delegator* d, const void* bytes, size_t count) noexcept {
    if (count) std::memcpy(d->pMapCursor, bytes, count);
    d->pMapCursor += count;
    return 0;
}

int _mmWriteChar(Delegator* d, int ch, size_t count) noexcept {
    if (count) std::memset(d->pMapCursor, static_cast<unsigned char>(ch), count);
    d->pMapCursor += count;
    return 0;
}

int _mmRead(Delegator* d, void* buffer, size_t count) noexcept {
    if (count) std::memcpy(buffer, d->pMapCursor, count);
    d->pMapCursor += count;
    return 0;
}

int _mmSeek(Delegator* d, long offset) noexcept {
    d->pMapCursor = base(d) + offset;
    return 0;
}

int _mmFlush(Delegator* d) noexcept { return msync(d->pData, d->iMapLength, MS_ASYNC); }

int _mmClose(Delegator* d) noexcept {
    const int result = munmap(d->pData, d->iMapLength);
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

int mmapOpen(Delegator* d, int fd, int access, size_t length) noexcept {
    const int prot = access == 1 ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* map = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    d->pData = map;
    d->iType = TREL_ACCESS_MMAP;
    d->iMapLength = length;
    d->pMapCursor = nullptr;
    d->fnWrite = _mmWrite;
    d->fnWriteChar = _mmWriteChar;
    d->fnRead = _mmRead;
    d->fnSeek = _mmSeek;
    d->fnFlush = _mmFlush;
    d->fnClose = _mmClose;
    return 0;
}
