/* The commands' clocks and deadlines: wall-clock time for what records are
 * stamped with, the monotonic clock for every wait and interval, so that a
 * clock set back or forward neither ends a wait early nor stretches it.
 * Plain C, for treldump too; the deadline is C++ below. */
#ifndef TRELTOOLS_TOOL_CLOCK_H
#define TRELTOOLS_TOOL_CLOCK_H

#include <stdint.h>
#include <time.h>

static inline int64_t clockWallMicros(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static inline int64_t clockMonoMicros(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static inline int64_t clockMonoMs(void) { return clockMonoMicros() / 1000; }

#ifdef __cplusplus
#include <poll.h>

#include <climits>

namespace treltools {

// Microseconds since the epoch, now: what records are stamped with.
inline int64_t nowMicros() { return clockWallMicros(); }
// Milliseconds of the monotonic clock: what waits are measured with.
inline int64_t monoMs() { return clockMonoMs(); }

// A point on the monotonic clock that a wait must not pass.
class Deadline {
public:
    explicit Deadline(int64_t ms) : atMs_(monoMs() + ms) {}

    // Milliseconds left, 0 once passed; at most INT_MAX, as poll(2) takes it.
    int leftMs() const {
        const int64_t left = atMs_ - monoMs();
        return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : int(left);
    }
    bool passed() const { return leftMs() == 0; }

    // poll(2) for at most the time left: its result (-1 with errno, EINTR
    // included, for the caller to go round again), or 0 without a call once
    // the deadline has passed.
    int poll(struct pollfd* fds, nfds_t count) const {
        const int left = leftMs();
        return left == 0 ? 0 : ::poll(fds, count, left);
    }

private:
    int64_t atMs_;
};

}  // namespace treltools
#endif

#endif
