// The mapped back-end: a shared map of the file. Its reads, writes and seeks
// are plain memory operations; the core keeps every access inside the map.
#include <errno.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>

#include "trelInternal.h"
#include "trelSigbus.h"

namespace {

unsigned char* base(Delegator* d) noexcept { return static_cast<unsigned char*>(d->pData); }

// Copies count bytes from src to dst, or fills dst with ch when src is null,
// where one side lies in the map. Another process may have cut the file
// short: then the access fails with -1 (EIO) instead of a fatal SIGBUS. The
// recovery point saves no signal mask, so it makes no host call.
int trelMapAccess(Delegator* d, void* dst, const void* src, int ch, size_t count) noexcept {
    TrelBusFrame frame;
    frame.lo = base(d);
    frame.hi = frame.lo + d->iMapLength;
    if (sigsetjmp(frame.env, 0) != 0) {
        tTrelBusFrame = nullptr;
        errno = EIO;
        return -1;
    }
    tTrelBusFrame = &frame;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (src != nullptr)
        std::memcpy(dst, src, count);
    else
        std::memset(dst, ch, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tTrelBusFrame = nullptr;
    return 0;
}

int _mmWrite(Delegator* d, const void* bytes, size_t count) noexcept {
    if (count && trelMapAccess(d, d->pMapCursor, bytes, 0, count) != 0) return -1;
    d->pMapCursor += count;
    return 0;
}

int _mmWriteChar(Delegator* d, int ch, size_t count) noexcept {
    if (count && trelMapAccess(d, d->pMapCursor, nullptr, static_cast<unsigned char>(ch), count) != 0) return -1;
    d->pMapCursor += count;
    return 0;
}

int _mmRead(Delegator* d, void* buffer, size_t count) noexcept {
    if (count && trelMapAccess(d, buffer, d->pMapCursor, 0, count) != 0) return -1;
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

extern "C" int mmapOpen(Delegator* d, int fd, int access, size_t length) noexcept {
    const int prot = access == 1 ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* map = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    trelBusInstall();  // without it the map still works, only unguarded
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
