/*
 * Keeps a fixed hash table of senders, each slot holding one pid's current interval, the messages
 * kept in it and the number dropped. admit() finds or claims a slot and decides; drops wait there
 * until handBack() moves them to the caller's list, from admit() itself, expire() or flush().
 * pending_ and nextDue_ let expire() return without a scan when nothing is due.
 */
#include "rateLimit.h"

#include <cstring>

#include "treltoolsCommon.h"

namespace trelsyslogd {

namespace {

constexpr size_t kProbe = 8;  // slots a pid may sit in, from its hash on

size_t hashPid(int32_t pid) {
    uint32_t x = uint32_t(pid);
    x ^= x >> 16;
    x *= 0x45d9f3bu;
    x ^= x >> 16;
    return x;
}

}  // namespace

bool parseRateLimit(const char* text, RateLimit& out, std::string& why) {
    const char* slash = std::strchr(text, '/');
    uint32_t burst = 0, seconds = 0;
    const std::string first = slash != nullptr ? std::string(text, size_t(slash - text)) : std::string();
    if (slash == nullptr || !treltools::parseU32(first.c_str(), burst) || !treltools::parseU32(slash + 1, seconds) ||
        burst == 0 || seconds == 0 || seconds > 86400) {
        why = std::string("--rate-limit wants BURST/SECONDS, a burst of at least 1 and 1 to 86400 seconds, not '") +
              text + "'";
        return false;
    }
    out = {burst, seconds};
    return true;
}

RateLimiter::RateLimiter(RateLimit limit, size_t slots) : limit_(limit), interval_(int64_t(limit.seconds) * 1000000) {
    // A power of two, so that mask_ can replace a modulo: 100 slots become 128 with mask 127, and
    // fewer than 8 become 8.
    size_t n = kProbe;
    while (n < slots) n <<= 1;
    slots_.resize(n);
    mask_ = n - 1;
}

void RateLimiter::handBack(Slot& s, std::vector<Suppressed>& due) {
    if (s.suppressed == 0) return;
    due.push_back({s.pid, std::string(s.tag, s.tagLength), s.suppressed});
    s.suppressed = 0;
    --pending_;
}

bool RateLimiter::admit(int32_t pid, const char* tag, size_t tagLength, int64_t micros,
                        std::vector<Suppressed>& due) {
    // Pid 0 marks a free slot, so only positive pids enter the table.
    if (limit_.burst == 0 || pid <= 0) return true;
    const size_t home = hashPid(pid);
    Slot* found = nullptr;
    Slot* spare = nullptr;   // free, or its interval over
    Slot* victim = nullptr;  // when all are in use: the one that sent least, so a
                             // storm of new pids cannot push a flood out of its limit
    for (size_t i = 0; i < kProbe; ++i) {
        Slot& s = slots_[(home + i) & mask_];
        if (s.pid == pid) {
            found = &s;
            break;
        }
        // Only noted, as the pid may still sit further on; claiming this slot at once could give
        // it two.
        if (spare == nullptr && (s.pid == 0 || micros >= end(s) || micros < s.start)) spare = &s;
        if (victim == nullptr || s.count < victim->count || (s.count == victim->count && s.start < victim->start))
            victim = &s;
    }
    Slot* s = found;
    if (s == nullptr) {
        s = spare != nullptr ? spare : victim;
        // Must come before pid is overwritten, since the count belongs to the old sender.
        handBack(*s, due);
        s->pid = pid;
        s->count = 0;
        s->start = micros;
    } else if (micros >= end(*s) || micros < s->start) {  // a new interval (or the clock went back)
        handBack(*s, due);
        s->count = 0;
        s->start = micros;
    }
    if (s->count < limit_.burst) {
        ++s->count;
        return true;
    }
    // Only an interval's first drop adds to pending_, which counts slots, not messages.
    if (s->suppressed++ == 0) {
        ++pending_;
        if (end(*s) < nextDue_) nextDue_ = end(*s);
    }
    // The tag the count is reported under: the latest the sender used.
    const size_t n = tagLength < sizeof s->tag ? tagLength : sizeof s->tag;
    std::memcpy(s->tag, tag, n);
    s->tagLength = uint8_t(n);
    return false;
}

void RateLimiter::expire(int64_t micros, std::vector<Suppressed>& due) {
    // nextDue_ may be too early, as admit() hands counts back without recomputing it, but never
    // too late; the scan sets it afresh from the slots still waiting.
    if (pending_ == 0 || micros < nextDue_) return;
    nextDue_ = INT64_MAX;
    for (Slot& s : slots_) {
        if (s.suppressed == 0) continue;
        if (micros >= end(s)) handBack(s, due);
        else if (end(s) < nextDue_) nextDue_ = end(s);
    }
}

void RateLimiter::flush(std::vector<Suppressed>& due) {
    for (Slot& s : slots_) handBack(s, due);
    nextDue_ = INT64_MAX;
}

}  // namespace trelsyslogd
