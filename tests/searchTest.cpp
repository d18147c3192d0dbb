// Finding the oldest and newest record from the line numbering alone, and
// relative numbering.
#include <gtest/gtest.h>

#include "testSupport.h"
#include "trelInternal.h"

using namespace trel_test;

namespace {

constexpr int D = 15;  // text L = 32, binary L = 24

// A line of its own record, or part of record `rec` (continued or last).
FixtureLine rec(uint32_t n) { return lastLine(n, "r" + std::to_string(n)); }
// A continued line carries D - 2 = 13 characters, leaving two places for its mark.
FixtureLine part(uint32_t n) { return contLine(n, 40, std::string(D - 2, 'c')); }

struct Ends {
    uint32_t oldest, firstLine, newest, lastLine;
};

struct SearchCase {
    const char* name;
    std::vector<FixtureLine> lines;
    Ends want;
};

const std::vector<SearchCase>& searchCases() {
    static const std::vector<SearchCase> cases = {
        {"0 1 1 2 empty", {rec(0), part(1), rec(1), rec(2), emptyLine()}, {0, 0, 2, 3}},
        {"4 5 2 2 3 after a wrap", {rec(4), rec(5), part(2), rec(2), rec(3)}, {2, 2, 5, 1}},
        {"0..4 full, not wrapped", {rec(0), rec(1), rec(2), rec(3), rec(4)}, {0, 0, 4, 4}},
        {"run through 0xffffffff to 0", {rec(0xfffffffe), rec(0xffffffff), rec(0), rec(1), emptyLine()},
         {0xfffffffe, 0, 1, 3}},
        // Line 0 holds record 0 but is not the oldest line.
        {"numbering past 2^32, N = 4", {rec(0), rec(1), rec(0xfffffffe), rec(0xffffffff)}, {0xfffffffe, 2, 1, 1}},
        {"numbering past 2^32, N = 8",
         {rec(0), rec(1), part(2), rec(2), rec(0xfffffffc), rec(0xfffffffd), rec(0xfffffffe), rec(0xffffffff)},
         {0xfffffffc, 4, 2, 3}},
        // A jump of two or more is taken for the wrap point wherever it lies.
        {"break of two", {rec(10), rec(11), rec(13), rec(14), emptyLine()}, {13, 2, 11, 1}},
        {"break backwards", {rec(7), rec(8), rec(3), rec(4), rec(5)}, {3, 2, 8, 1}},
        // Record 2 once began at line 0; only its last two lines survive.
        {"oldest record's first lines overwritten", {rec(5), part(2), rec(2), rec(3), rec(4)}, {2, 1, 5, 0}},
        {"records 100..104, rest empty",
         {rec(100), rec(101), rec(102), rec(103), rec(104), emptyLine(), emptyLine(), emptyLine()},
         {100, 0, 104, 4}},
        // Past an empty line the next written line is the oldest.
        {"empty line inside the written part", {rec(5), rec(6), emptyLine(), rec(3), rec(4)}, {3, 3, 6, 1}},
        {"one line", {rec(7)}, {7, 0, 7, 0}},
        {"one record over every line", {part(9), part(9), part(9), part(9)}, {9, 0, 9, 0}},
        {"one run over every line", {rec(5), rec(6), rec(6), rec(7)}, {5, 0, 7, 3}},
    };
    return cases;
}

// A failure to open is noted but the handle is still returned, so a caller that depends on an open
// log must check it. Tests that search pass access 0; those that append pass 1.
LogPtr openFixture(const std::string& path, const std::string& bytes, int access = 0) {
    writeFile(path, bytes);
    LogPtr log = newLog();
    EXPECT_EQ(trel_open_file(log.get(), path.c_str(), access), TREL_OK);
    return log;
}

}  // namespace

TEST(SearchEnds, FindsOldestAndNewestInBothVariants) {
    TempDir dir;
    for (const SearchCase& c : searchCases()) {
        for (bool text : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (text ? " (text)" : " (binary)"));
            // The handle goes at the end of each turn, so the next case can write the same path
            // anew.
            LogPtr log = openFixture(dir.path("log"), variantLog(text, D, c.lines));
            ASSERT_EQ(log->iOpen, 1);
            // What opening left behind, then the same from fresh searches.
            EXPECT_EQ(log->iFirstRec, c.want.oldest);
            EXPECT_EQ(log->iFirstLine, c.want.firstLine);
            EXPECT_EQ(log->iLastLine, c.want.lastLine);
            // Opening sets the relative base to the oldest record, so relative numbers start at 0.
            EXPECT_EQ(log->iRecBase, c.want.oldest);
            // The second round shows that a search does not disturb the ends the handle remembers.
            for (int round = 0; round < 2; ++round) {
                uint32_t oldest = 1, newest = 1;
                EXPECT_EQ(trel_first_abs_rec(log.get(), &oldest), TREL_OK);
                EXPECT_EQ(trel_last_abs_rec(log.get(), &newest), TREL_OK);
                EXPECT_EQ(oldest, c.want.oldest);
                EXPECT_EQ(newest, c.want.newest);
                EXPECT_EQ(log->iFirstLine, c.want.firstLine);
                EXPECT_EQ(log->iLastLine, c.want.lastLine);
            }
            // Each search must have given back the locks it took.
            EXPECT_EQ(log->iLockDepth, 0);
        }
    }
}

TEST(SearchEnds, AppendToAFullLogMovesTheOldest) {
    TempDir dir;
    LogPtr log = openFixture(dir.path("log"), variantLog(true, D, {rec(0), rec(1), rec(2), rec(3), rec(4)}), 1);
    ASSERT_EQ(trel_write_rec(log.get(), "five"), TREL_OK);
    uint32_t oldest = 0, newest = 0;
    EXPECT_EQ(trel_first_abs_rec(log.get(), &oldest), TREL_OK);
    EXPECT_EQ(oldest, 1u);
    EXPECT_EQ(log->iFirstLine, 1u);
    EXPECT_EQ(trel_last_abs_rec(log.get(), &newest), TREL_OK);
    EXPECT_EQ(newest, 5u);
    EXPECT_EQ(log->iLastLine, 0u);
}

TEST(SearchEnds, RelativeNumbersCountFromTheLastReset) {
    TempDir dir;
    // The oldest is 17 and the newest 21, so the base is 17 and the relative numbers run from 0 to
    // 21 - 17 = 4.
    LogPtr log = openFixture(dir.path("log"), variantLog(true, D, {rec(20), rec(21), rec(17), rec(18), rec(19)}), 1);
    EXPECT_EQ(log->iRecBase, 17u);
    uint32_t first = 9, last = 9;
    EXPECT_EQ(trel_reset_recs(log.get()), TREL_OK);
    EXPECT_EQ(trel_first_rec(log.get(), &first), TREL_OK);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(trel_last_rec(log.get(), &last), TREL_OK);
    EXPECT_EQ(last, 4u);

    // Records 22 and 23 overwrite 17 and 18.
    ASSERT_EQ(trel_write_rec(log.get(), "r22\nr23"), TREL_OK);
    // The base stays at 17 until the next reset, so the oldest, now 19, reads as 2 and the newest,
    // 23, as 6.
    EXPECT_EQ(trel_first_rec(log.get(), &first), TREL_OK);
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(trel_last_rec(log.get(), &last), TREL_OK);
    EXPECT_EQ(last, 6u);

    EXPECT_EQ(trel_reset_recs(log.get()), TREL_OK);
    // The reset moves the base to 19, so the newest becomes 23 - 19 = 4.
    EXPECT_EQ(log->iRecBase, 19u);
    EXPECT_EQ(trel_first_rec(log.get(), &first), TREL_OK);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(trel_last_rec(log.get(), &last), TREL_OK);
    EXPECT_EQ(last, 4u);
}

// Empty logs of both variants and handles without a file have no ends; a
// null handle is refused. Every search answers alike.
TEST(SearchEnds, NoRecordsNoEnds) {
    TempDir dir;
    writeFile(dir.path("bad"), std::string(100, 'x'));
    LogPtr emptyText = openFixture(dir.path("text"), variantLog(true, D, std::vector<FixtureLine>(4, emptyLine())));
    LogPtr emptyBinary =
        openFixture(dir.path("binary"), variantLog(false, D, std::vector<FixtureLine>(4, emptyLine())));
    LogPtr fresh = newLog();
    LogPtr failed = newLog();
    ASSERT_EQ(trel_open_file(failed.get(), dir.path("bad").c_str(), 0), TREL_ERR_NOT_LOG);
    // This log holds records, yet once closed its handle answers like one that has none; a failed
    // open does the same.
    LogPtr closed = openFixture(dir.path("log"), variantLog(true, D, {rec(3), rec(4)}));
    trel_close_file(closed.get());
    const struct {
        const char* name;
        TrelLog* log;
        int result;
    } cases[] = {
        {"empty text log", emptyText.get(), TREL_NO_LINES}, {"empty binary log", emptyBinary.get(), TREL_NO_LINES},
        {"fresh handle", fresh.get(), TREL_NO_LINES},       {"failed open", failed.get(), TREL_NO_LINES},
        {"closed handle", closed.get(), TREL_NO_LINES},     {"null handle", nullptr, TREL_ERR_NULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number starts at 77, so the 0 shows that the first search cleared it. The null
        // handle is left out of that check.
        uint32_t n = 77;
        EXPECT_EQ(trel_first_abs_rec(c.log, &n), c.result);
        if (c.result == TREL_NO_LINES) {
            EXPECT_EQ(n, 0u);
        }
        EXPECT_EQ(trel_last_abs_rec(c.log, &n), c.result);
        EXPECT_EQ(trel_first_rec(c.log, &n), c.result);
        EXPECT_EQ(trel_last_rec(c.log, &n), c.result);
        EXPECT_EQ(trel_reset_recs(c.log), c.result);
    }
    // The relative base goes back to 0 on a log without records.
    emptyText->iRecBase = 5;
    EXPECT_EQ(trel_reset_recs(emptyText.get()), TREL_NO_LINES);
    EXPECT_EQ(emptyText->iRecBase, 0u);
}

TEST(SearchEnds, LockHeldElsewhereLeavesEverythingAsItWas) {
    TempDir dir;
    LogPtr log = openFixture(dir.path("log"), variantLog(true, D, {rec(4), rec(5), rec(2), rec(3)}));
    // One retry keeps the refused calls short.
    trel_set_num_retries(log.get(), 1);
    LockPeer other(dir.path("log"));
    ASSERT_TRUE(other.hold(F_WRLCK));
    uint32_t n = 99;
    EXPECT_EQ(trel_first_abs_rec(log.get(), &n), TREL_ERR_LOCK);
    EXPECT_EQ(trel_last_abs_rec(log.get(), &n), TREL_ERR_LOCK);
    EXPECT_EQ(trel_first_rec(log.get(), &n), TREL_ERR_LOCK);
    // 99 left in place shows that the refused searches did not touch the caller's number.
    EXPECT_EQ(n, 99u);
    // 1 differs from the oldest record, 2, so a reset that went through despite the lock would
    // show. The ends below are those found on opening {4 5 2 3}.
    log->iRecBase = 1;
    EXPECT_EQ(trel_reset_recs(log.get()), TREL_ERR_LOCK);
    EXPECT_EQ(log->iRecBase, 1u);
    EXPECT_EQ(log->iFirstRec, 2u);
    EXPECT_EQ(log->iFirstLine, 2u);
    EXPECT_EQ(log->iLastLine, 1u);
    EXPECT_EQ(log->iLockDepth, 0);
}
