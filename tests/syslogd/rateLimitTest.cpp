// The rate limiter by table: bursts, intervals, many senders, and counts
// that add up exactly.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "rateLimit.h"

namespace {

using trelsyslogd::RateLimit;
using trelsyslogd::RateLimiter;
using trelsyslogd::Suppressed;

constexpr int64_t kSecond = 1000000;

TEST(RateLimit, TheOptionIsBurstSlashSeconds) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t burst, seconds;
    };
    const Case cases[] = {
        {"10/5", true, 10, 5},   {"1/1", true, 1, 1},   {"4294967295/86400", true, 4294967295u, 86400},
        {"0/5", false, 0, 0},    {"10/0", false, 0, 0}, {"10", false, 0, 0},
        {"/5", false, 0, 0},     {"10/", false, 0, 0},  {"10/86401", false, 0, 0},
        {"-1/5", false, 0, 0},   {"10/5/1", false, 0, 0}, {"1e3/5", false, 0, 0},
    };
    for (const Case& c : cases) {
        RateLimit r;
        std::string why;
        ASSERT_EQ(trelsyslogd::parseRateLimit(c.text, r, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(r.burst, c.burst);
            EXPECT_EQ(r.seconds, c.seconds);
        } else {
            EXPECT_NE(why.find(c.text), std::string::npos) << why;
        }
    }
}

// One message: its sender, its time, and whether it is to be kept.
struct Msg {
    int32_t pid;
    int64_t at;
    bool kept;
};

TEST(RateLimit, BurstsAndIntervalsByTable) {
    struct Case {
        const char* name;
        RateLimit limit;
        std::vector<Msg> msgs;
        std::vector<std::pair<int32_t, uint64_t>> due;  // counts handed back, in order, at the end too
    };
    const int64_t s = kSecond;
    const Case cases[] = {
        {"within the burst", {3, 1}, {{7, 0, true}, {7, 1, true}, {7, s - 1, true}}, {}},
        {"past the burst, counted, handed back at the next message",
         {2, 1},
         {{7, 0, true}, {7, 10, true}, {7, 20, false}, {7, 30, false}, {7, s, true}},
         {{7, 2}}},
        {"the interval starts at the sender's first message, not on the clock",
         {1, 1},
         {{7, s / 2, true}, {7, s + 1, false}, {7, s + s / 2, true}},
         {{7, 1}}},
        {"senders apart",
         {1, 10},
         {{7, 0, true}, {8, 0, true}, {7, 1, false}, {8, 1, false}, {8, 2, false}},
         {{7, 1}, {8, 2}}},
        {"a clock that went back starts a new interval",
         {1, 10},
         {{7, 5 * s, true}, {7, 5 * s + 1, false}, {7, 0, true}},
         {{7, 1}}},
        {"no pid known: never limited", {1, 10}, {{-1, 0, true}, {-1, 1, true}, {0, 2, true}}, {}},
        {"off", {0, 0}, {{7, 0, true}, {7, 0, true}}, {}},
    };
    for (const Case& c : cases) {
        RateLimiter limiter(c.limit);
        std::vector<Suppressed> due;
        for (const Msg& m : c.msgs)
            EXPECT_EQ(limiter.admit(m.pid, "tag", 3, m.at, due), m.kept) << c.name << ": pid " << m.pid << " at "
                                                                         << m.at;
        limiter.flush(due);
        ASSERT_EQ(due.size(), c.due.size()) << c.name;
        for (size_t i = 0; i < due.size(); ++i) {
            EXPECT_EQ(due[i].pid, c.due[i].first) << c.name;
            EXPECT_EQ(due[i].count, c.due[i].second) << c.name;
            EXPECT_EQ(due[i].tag, "tag");
        }
    }
}

TEST(RateLimit, CountsFallDueWhenTheIntervalEndsWithoutAnotherMessage) {
    RateLimiter limiter({1, 2});
    std::vector<Suppressed> due;
    EXPECT_EQ(limiter.nextDue(), INT64_MAX);
    ASSERT_TRUE(limiter.admit(7, "a", 1, 100, due));
    EXPECT_EQ(limiter.nextDue(), INT64_MAX) << "nothing suppressed, nothing to say";
    ASSERT_FALSE(limiter.admit(7, "a", 1, 200, due));
    ASSERT_FALSE(limiter.admit(7, "b", 1, 300, due));
    ASSERT_TRUE(limiter.admit(9, "c", 1, kSecond, due));
    ASSERT_FALSE(limiter.admit(9, "c", 1, kSecond + 1, due));
    EXPECT_EQ(limiter.nextDue(), 100 + 2 * kSecond);
    limiter.expire(100 + 2 * kSecond - 1, due);
    EXPECT_TRUE(due.empty());
    limiter.expire(100 + 2 * kSecond, due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].pid, 7);
    EXPECT_EQ(due[0].count, 2u);
    EXPECT_EQ(due[0].tag, "b") << "the tag last used";
    EXPECT_EQ(limiter.nextDue(), 3 * kSecond);
    limiter.expire(3 * kSecond, due);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[1].pid, 9);
    EXPECT_EQ(limiter.nextDue(), INT64_MAX);
    limiter.flush(due);
    EXPECT_EQ(due.size(), 2u) << "each count handed back once";
}

// Many more senders than slots, in random order with floods among them:
// every message is either kept or in exactly one count, no sender keeps more
// than BURST in an interval, and the table stays its size.
TEST(RateLimit, ManySendersInAFixedTableCountExactly) {
    const RateLimit limit{5, 1};
    const size_t slots = 1024;
    RateLimiter limiter(limit, slots);
    std::mt19937 rng(23);
    std::map<int32_t, uint64_t> sent, kept, counted;
    std::vector<Suppressed> due;
    int64_t now = 0;
    for (int i = 0; i < 400000; ++i) {
        now += rng() % 50;
        // A few floods among 100,000 pids that send once or twice.
        const int32_t pid = rng() % 4 == 0 ? int32_t(1 + rng() % 3) : int32_t(1000 + rng() % 100000);
        ++sent[pid];
        if (limiter.admit(pid, "t", 1, now, due)) ++kept[pid];
        if (i % 1000 == 0) limiter.expire(now, due);
    }
    limiter.flush(due);
    for (const Suppressed& s : due) counted[s.pid] += s.count;
    for (const auto& [pid, n] : sent) ASSERT_EQ(kept[pid] + counted[pid], n) << "pid " << pid;
    // A storm of new pids does not push the floods out: they kept BURST in
    // each interval, one interval a second at most.
    for (int32_t pid = 1; pid <= 3; ++pid) {
        EXPECT_LE(kept[pid], uint64_t(limit.burst) * (uint64_t(now / kSecond) + 1)) << pid;
        EXPECT_GT(counted[pid], 0u);
    }
}

// A sender pushed out of a full table (the one that sent least, the oldest
// of those) has its count handed back at once and starts afresh.
TEST(RateLimit, ASenderPushedOutStartsAfresh) {
    RateLimiter limiter({2, 100}, 8);  // one probe window: 8 senders fit
    std::vector<Suppressed> due;
    for (int32_t pid = 1; pid <= 8; ++pid) ASSERT_TRUE(limiter.admit(pid, "o", 1, pid, due));
    for (int32_t pid = 2; pid <= 8; ++pid) ASSERT_TRUE(limiter.admit(pid, "o", 1, 10 + pid, due));
    ASSERT_FALSE(limiter.admit(3, "o", 1, 30, due));
    EXPECT_TRUE(due.empty());
    ASSERT_TRUE(limiter.admit(9, "n", 1, 100, due)) << "pid 1 sent least: it leaves";
    EXPECT_TRUE(due.empty()) << "it had nothing suppressed";
    ASSERT_TRUE(limiter.admit(10, "n", 1, 101, due)) << "then pid 9, with one message";
    ASSERT_TRUE(limiter.admit(11, "n", 1, 102, due));
    ASSERT_TRUE(limiter.admit(9, "n", 1, 103, due)) << "back, afresh";
    // All with two: the oldest goes, and its count with it.
    ASSERT_TRUE(limiter.admit(9, "n", 1, 104, due));
    for (int32_t pid : {4, 5, 6, 7, 8, 2}) ASSERT_FALSE(limiter.admit(pid, "o", 1, 105, due)) << pid;
    ASSERT_TRUE(due.empty());
    ASSERT_TRUE(limiter.admit(12, "x", 1, 106, due));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].pid, 2) << "the oldest of the busiest";
    EXPECT_EQ(due[0].count, 1u);
}

}  // namespace
