// Scope guards for the two locks. Declare a MutexGuard first and a
// FileLockGuard after it: destruction then releases the file lock before the
// library mutex on every path.
#ifndef TREL_GUARDS_H
#define TREL_GUARDS_H

#include "trelInternal.h"

class [[nodiscard]] MutexGuard {
public:
    MutexGuard() noexcept { trelSafeMutexLock(); }
    ~MutexGuard() { trelSafeMutexUnlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
};

// Requests the file lock; releases it only if the request succeeded.
class [[nodiscard]] FileLockGuard {
public:
    FileLockGuard(TrelLog* log, int16_t lockType) noexcept
        : log_(log), result_(trelSafeFileLock(log, lockType)) {}
    ~FileLockGuard() { release(); }
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;

    int result() const noexcept { return result_; }
    bool held() const noexcept { return result_ == TREL_OK && log_ != nullptr; }
    // Early release, for a path that must drop the lock before other work.
    void release() noexcept {
        if (held()) trelSafeFileUnlock(log_);
        log_ = nullptr;
    }

private:
    TrelLog* log_;
    int result_;
};

#endif
