// Per-sender rate limits: past BURST messages within SECONDS of a sender's
// first one, its messages are dropped and counted, and the count is handed
// back once the interval is over. The table of senders has a fixed size, so
// memory stays the same however many pids send; a sender pushed out of it
// (the one that sent least, when the table is full) has its count handed
// back at once and starts afresh when it returns.
// Times are monotonic microseconds, given by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "trelMsg.h"

namespace trelsyslogd {

struct RateLimit {
    uint32_t burst = 0;    // 0: no limit
    uint32_t seconds = 0;
};

// "BURST/SECONDS", both at least 1; false with a reason otherwise.
bool parseRateLimit(const char* text, RateLimit& out, std::string& why);

struct Suppressed {
    int32_t pid;
    std::string tag;  // as stored in the sender's records
    uint64_t count;
};

class RateLimiter {
public:
    static constexpr size_t kDefaultSlots = 16384;

    explicit RateLimiter(RateLimit limit, size_t slots = kDefaultSlots);

    // Whether a message of pid at `micros` is kept. Counts that fall due on
    // the way (this sender's last interval is over, or another sender had to
    // leave the table) are appended to `due`, in the order they came about.
    bool admit(int32_t pid, const char* tag, size_t tagLength, int64_t micros, std::vector<Suppressed>& due);

    // Appends the counts of intervals over by `micros`.
    void expire(int64_t micros, std::vector<Suppressed>& due);

    // Appends every count not yet handed back (at exit).
    void flush(std::vector<Suppressed>& due);

    // When the next count falls due; INT64_MAX when none is waiting.
    int64_t nextDue() const { return pending_ > 0 ? nextDue_ : INT64_MAX; }

private:
    struct Slot {
        int32_t pid = 0;  // 0: free
        uint32_t count = 0;
        uint64_t suppressed = 0;
        int64_t start = 0;
        uint8_t tagLength = 0;
        char tag[kTrelMsgTagMax];
    };

    int64_t end(const Slot& s) const { return s.start + interval_; }
    void handBack(Slot& s, std::vector<Suppressed>& due);

    RateLimit limit_;
    int64_t interval_;
    std::vector<Slot> slots_;
    size_t mask_;
    size_t pending_ = 0;  // slots holding a count
    int64_t nextDue_ = INT64_MAX;
};

}  // namespace trelsyslogd
