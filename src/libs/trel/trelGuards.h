// Scope guards for the two locks. Declare a MutexGuard first and a
// FileLockGuard after it: destruction then releases the file lock before the
// library mutex on every path. Releases keep errno: a failing operation's
// reason reaches the caller whatever the release does.
#ifndef TREL_GUARDS_H
#define TREL_GUARDS_H

#include <errno.h>

#include "trelInternal.h"

// Restores errno when it goes out of scope.
class ErrnoKeeper {
public:
    ErrnoKeeper() noexcept : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

class [[nodiscard]] MutexGuard {
public:
    MutexGuard() noexcept { trelSafeMutexLock(); }
    ~MutexGuard() {
        ErrnoKeeper keep;
        trelSafeMutexUnlock();
    }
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
        if (held()) {
            ErrnoKeeper keep;
            trelSafeFileUnlock(log_);
        }
        log_ = nullptr;
    }

private:
    TrelLog* log_;
    int result_;
};

#endif
