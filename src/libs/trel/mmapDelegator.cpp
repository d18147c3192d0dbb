// The mapped back-end: a shared map of the file. Its reads, writes and seeks
// are plain memory operations; the core keeps every access inside the map.
#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "trelInternal.h"
#include "trelSigbus.h"

namespace {

unsigned char* base(Delegator* d) noexcept { return static_cast<unsigned char*>(d->pData); }

// A write's first bytes go last, in one store instruction: a line's header
// (16 bytes text, 8 binary within them) is whole or not there at all, so a
// writer killed part way leaves the old header over new data, never a torn
// record number.
constexpr size_t kHeadStore = 16;
static_assert(kHeadStore >= kTextLineHeaderSize && kHeadStore >= kBinLineHeaderSize);

void trelStoreHead(unsigned char* dst, const unsigned char* src) noexcept {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
#else
    typedef unsigned __int128 Head __attribute__((may_alias, aligned(1)));
    Head v;
    std::memcpy(&v, src, sizeof v);
    *reinterpret_cast<volatile Head*>(dst) = v;
#endif
}

// Why a guarded access faulted. A page past the file's end means another
// process cut the file short (ESTALE: it is no longer the file mapped). A
// page inside the file is one the file system could not give: a hole with
// no space left to fill it (ENOSPC; tmpfs fills holes on reads too), or a
// read from the device that failed (EIO).
int trelFaultReason(const Delegator* d, const unsigned char* at, bool toMap) noexcept {
    struct stat st;
    if (fstat(d->iFd, &st) != 0) return ESTALE;
    const auto offset = off_t(at - static_cast<const unsigned char*>(d->pData));
    if (offset >= st.st_size) return ESTALE;
    if (toMap) return ENOSPC;
    struct statvfs fs;
    return fstatvfs(d->iFd, &fs) == 0 && fs.f_bavail == 0 ? ENOSPC : EIO;
}

// Copies count bytes from src to dst, or fills dst with ch when src is null,
// where one side lies in the map. A page the host cannot give fails the
// access with -1 and the reason in errno instead of a fatal SIGBUS. The
// recovery point saves no signal mask, so it makes no host call.
int trelMapAccess(Delegator* d, void* dst, const void* src, int ch, size_t count, bool toMap) noexcept {
    TrelBusFrame frame;
    frame.lo = base(d);
    frame.hi = frame.lo + d->iMapLength;
    frame.at = nullptr;
    if (sigsetjmp(frame.env, 0) != 0) {
        tTrelBusFrame = nullptr;
        errno = trelFaultReason(d, frame.at, toMap);
        return -1;
    }
    tTrelBusFrame = &frame;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (src == nullptr) {
        std::memset(dst, ch, count);
    } else if (toMap && count > kHeadStore) {
        auto* to = static_cast<unsigned char*>(dst);
        const auto* from = static_cast<const unsigned char*>(src);
        std::memcpy(to + kHeadStore, from + kHeadStore, count - kHeadStore);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the body's stores first
        trelStoreHead(to, from);
    } else {
        std::memcpy(dst, src, count);
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tTrelBusFrame = nullptr;
    return 0;
}

// False once the host said it has no such advice.
std::atomic<bool> gPopulateWorks{true};

}  // namespace

// One call where each page's first store would fault on its own. Only the
// pages the write covers, which it dirties anyway. A host without it says
// EINVAL once; any other failure is left to the stores, whose faults the
// guard takes.
bool trelPrepareWrite(Delegator* d, size_t offset, size_t count) noexcept {
#if defined(MADV_POPULATE_WRITE)
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (count < 2 * page || !gPopulateWorks.load(std::memory_order_relaxed)) return false;
    const size_t from = offset / page * page;
    const size_t to = offset + count < d->iMapLength ? offset + count : d->iMapLength;
    const int saved = errno;
    if (madvise(base(d) + from, to - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
        gPopulateWorks.store(false, std::memory_order_relaxed);
    errno = saved;
    return true;
#else
    (void)d, (void)offset, (void)count;
    return false;
#endif
}

// As count writes of one line each, but under one recovery point: a batch
// pays the guard and the dirty range once instead of per line. Each line's
// head still goes last, and lines go in order, so a writer killed part way
// leaves what a killed single write would.
int trelMapPutLines(Delegator* d, size_t offset, const unsigned char* lines, size_t lineLength, size_t count,
                    size_t* done) noexcept {
    *done = 0;
    if (count == 0) return 0;
    unsigned char* const to = base(d) + offset;
    trelMarkDirty(d, offset, count * lineLength);
    volatile size_t whole = 0;  // read after a fault's return to the recovery point
    TrelBusFrame frame;
    frame.lo = base(d);
    frame.hi = frame.lo + d->iMapLength;
    frame.at = nullptr;
    if (sigsetjmp(frame.env, 0) != 0) {
        tTrelBusFrame = nullptr;
        *done = whole;
        errno = trelFaultReason(d, frame.at, true);
        return -1;
    }
    tTrelBusFrame = &frame;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (lineLength > kHeadStore) {
        for (size_t i = 0; i < count; ++i) {
            unsigned char* line = to + i * lineLength;
            const unsigned char* from = lines + i * lineLength;
            std::memcpy(line + kHeadStore, from + kHeadStore, lineLength - kHeadStore);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            trelStoreHead(line, from);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            whole = i + 1;
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            std::memcpy(to + i * lineLength, lines + i * lineLength, lineLength);
            whole = i + 1;
        }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tTrelBusFrame = nullptr;
    *done = count;
    return 0;
}

namespace {

// A failed write may have changed some of its bytes: they count as written.
int _mmWrite(Delegator* d, const void* bytes, size_t count) noexcept {
    trelMarkDirty(d, size_t(d->pMapCursor - base(d)), count);
    if (count && trelMapAccess(d, d->pMapCursor, bytes, 0, count, true) != 0) return -1;
    d->pMapCursor += count;
    return 0;
}

int _mmWriteChar(Delegator* d, int ch, size_t count) noexcept {
    trelMarkDirty(d, size_t(d->pMapCursor - base(d)), count);
    if (count && trelMapAccess(d, d->pMapCursor, nullptr, static_cast<unsigned char>(ch), count, true) != 0)
        return -1;
    d->pMapCursor += count;
    return 0;
}

int _mmRead(Delegator* d, void* buffer, size_t count) noexcept {
    if (count && trelMapAccess(d, buffer, d->pMapCursor, 0, count, false) != 0) return -1;
    d->pMapCursor += count;
    return 0;
}

int _mmSeek(Delegator* d, long offset) noexcept {
    d->pMapCursor = base(d) + offset;
    return 0;
}

int _mmFlush(Delegator* d) noexcept { return msync(d->pData, d->iMapLength, MS_ASYNC); }

// Only the pages written since the last sync; a failed sync keeps them
// owed, so that the next one tries them again.
int _mmSync(Delegator* d) noexcept {
    if (!trelIsDirty(d)) return 0;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t from = d->iDirtyFrom / page * page;
    const size_t to = d->iDirtyTo < d->iMapLength ? d->iDirtyTo : d->iMapLength;
    if (msync(base(d) + from, to - from, MS_SYNC) != 0) return -1;
    trelMarkClean(d);
    return 0;
}

int _mmClose(Delegator* d) noexcept {
    const int result = munmap(d->pData, d->iMapLength);
    trelDetach(d);
    return result;
}

constexpr DelegatorOps kMapOps = {_mmWrite, _mmWriteChar, _mmRead, _mmSeek, _mmFlush, _mmClose, _mmSync};

}  // namespace

bool trelIsMapped(const Delegator* d) noexcept { return d->fnRead == kMapOps.fnRead; }

extern "C" int mmapOpen(Delegator* d, int fd, int access, size_t length) noexcept {
    const int prot = access == 1 ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* map = mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    trelBusInstall();  // without it the map still works, only unguarded
    d->pData = map;
    d->iType = TREL_ACCESS_MMAP;
    d->iMapLength = length;
    d->pMapCursor = nullptr;
    d->iFd = fd;
    d->iReadyFirst = 0;
    d->iReadyLines = 0;
    trelMarkClean(d);
    trelSetOps(d, kMapOps);
    return 0;
}
