// The process-wide recursive library mutex: a plain mutex, the holder's
// identity and a nesting count.
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "trelInternal.h"

namespace {

// Every live thread has its own copy, so its address identifies the thread.
// The default TLS model: initial-exec measured no faster here, and it can
// make dlopen of the library fail once the static TLS space is used up.
thread_local char tThreadTag;
constexpr uintptr_t kNoOwner = UINTPTR_MAX;  // never the address of a variable

pthread_mutex_t mp = PTHREAD_MUTEX_INITIALIZER;
// Read by threads that do not hold mp: each only compares it with its own
// identity, which only it ever stores, so indivisible loads suffice.
std::atomic<uintptr_t> iMutexThread{kNoOwner};
int32_t iMutexLockCount = 0;  // touched only by the holder of mp

uintptr_t trelThreadSelf() noexcept { return reinterpret_cast<uintptr_t>(&tThreadTag); }

// fork() waits until no other thread is inside the library: a child must not
// inherit a mutex that no thread of its own can release, nor a handle half
// way through an operation. The forking thread is the holder in both.
void trelForkPrepare() { trelSafeMutexLock(); }
void trelForkDone() { trelSafeMutexUnlock(); }
__attribute__((constructor)) void trelRegisterFork() {
    pthread_atfork(trelForkPrepare, trelForkDone, trelForkDone);
}

}  // namespace

int trelSafeMutexLock() noexcept {
    const uintptr_t self = trelThreadSelf();
    if (iMutexThread.load(std::memory_order_relaxed) == self) {
        ++iMutexLockCount;
        return 0;
    }
    pthread_mutex_lock(&mp);
    iMutexThread.store(self, std::memory_order_relaxed);
    iMutexLockCount = 1;
    return 0;
}

int trelSafeMutexUnlock() noexcept {
    if (iMutexThread.load(std::memory_order_relaxed) != trelThreadSelf()) return 0;
    if (--iMutexLockCount != 0) return 0;
    // Clear the owner while mp is still held, so no other thread can ever
    // read its own identity here.
    iMutexThread.store(kNoOwner, std::memory_order_relaxed);
    pthread_mutex_unlock(&mp);
    return 0;
}

int trelMutexDepthForThisThread() noexcept {
    return iMutexThread.load(std::memory_order_relaxed) == trelThreadSelf() ? iMutexLockCount : 0;
}
