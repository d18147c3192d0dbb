// Reading records by absolute and relative number.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "testSupport.h"
#include "trelInternal.h"

using namespace trel_test;

namespace {

// Data bytes per line, so a line's fixed part takes 17 bytes in the text variant and 9 in the
// binary one. A line that is continued carries only D - 2 = 13 data bytes; the sizes used in the
// tests below are chosen around 13 and 15.
constexpr int D = 15;  // text L = 32, binary L = 24

// The text is derived from the number, so a read that returns a neighbour's line shows up in the
// comparison: rec(7) must read back as "r7\n". Even "r4294967295" fits into one line of D bytes.
FixtureLine rec(uint32_t n) { return lastLine(n, "r" + std::to_string(n)); }

// A value that is neither null nor a real buffer, which tells "out was left alone" apart from "out
// was set to null". It is only compared, never dereferenced or freed.
char* const kUntouched = reinterpret_cast<char*>(0x1);

// The access mode is set before the open. The open is checked with EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value, so after a failed open the caller
// still gets the handle and runs on.
LogPtr openFixture(const std::string& path, const std::string& bytes, int mode = TREL_ACCESS_MMAP) {
    writeFile(path, bytes);
    LogPtr log = newLog();
    trel_setAccessMode(log.get(), mode);
    EXPECT_EQ(trel_open_file(log.get(), path.c_str(), 0), TREL_OK);
    return log;
}

// Each variant with each back-end.
struct Variant {
    bool text;
    int mode;
};
constexpr Variant kSetups[] = {
    {true, TREL_ACCESS_MMAP}, {true, TREL_ACCESS_FILE}, {false, TREL_ACCESS_MMAP}, {false, TREL_ACCESS_FILE}};

// Returns the Message rather than a string so that callers can stream a case name onto it inside
// SCOPED_TRACE.
testing::Message describe(const Variant& s) {
    return testing::Message() << (s.text ? "text" : "binary") << (s.mode == TREL_ACCESS_FILE ? " stream" : " map");
}

}  // namespace

TEST(ReadRec, EmptyLogHasNoRecords) {
    TempDir dir;
    {
        // The maker lives in a block of its own, so its handle is gone before the file is opened
        // for reading.
        LogPtr maker = newLog();
        ASSERT_EQ(trel_new_file_nl(maker.get(), dir.path("created").c_str(), 5, D), TREL_OK);
    }
    writeFile(dir.path("bin"), variantLog(false, D, std::vector<FixtureLine>(5, emptyLine())));
    for (const char* name : {"created", "bin"}) {
        SCOPED_TRACE(name);
        LogPtr log = newLog();
        ASSERT_EQ(trel_open_file(log.get(), dir.path(name).c_str(), 0), TREL_OK);
        // With no oldest record there is nothing to be before, so even 0xffffffff gives TREL_EOF
        // and not TREL_SOF.
        for (uint32_t n : {0u, 1u, 17u, 0x7fffffffu, 0xffffffffu}) {
            const Read r = readWith(trel_read_abs_rec, log.get(), n);
            EXPECT_EQ(r.result, TREL_EOF) << n;
            EXPECT_TRUE(r.outNull) << n;
        }
        EXPECT_EQ(readWith(trel_read_rec, log.get(), 0).result, TREL_EOF);
        // Each read gives back the lock it took, also when it ends without a record.
        EXPECT_EQ(log->iLockDepth, 0);
    }
}

// Both ends read, one past either end refused, also where numbers wrap.
TEST(ReadRec, BoundsAtBothEnds) {
    const struct {
        const char* name;
        std::vector<FixtureLine> lines;
        uint32_t first, last;
    } cases[] = {
        {"5..7", {rec(5), rec(6), rec(7), emptyLine()}, 5, 7},
        {"0..3 full", {rec(0), rec(1), rec(2), rec(3)}, 0, 3},
        {"wrapping past 2^32", {rec(0), rec(1), rec(0xfffffffe), rec(0xffffffff)}, 0xfffffffe, 1},
        {"ending at 0xffffffff", {rec(0xffffffff), rec(0xfffffffd), rec(0xfffffffe)}, 0xfffffffd, 0xffffffff},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (const Variant& s : kSetups) {
            SCOPED_TRACE(describe(s) << " " << c.name);
            LogPtr log = openFixture(dir.path("log"), variantLog(s.text, D, c.lines), s.mode);
            // The loop ends on equality, after the read. A condition n <= c.last would skip the
            // case that runs from 0xfffffffe to 1, and would never turn false for the one that
            // ends at 0xffffffff.
            for (uint32_t n = c.first;; ++n) {
                const Read r = readWith(trel_read_abs_rec, log.get(), n);
                EXPECT_EQ(r.result, TREL_OK) << n;
                EXPECT_EQ(r.text, "r" + std::to_string(n) + "\n");
                if (n == c.last) break;
            }
            // For the log ending at 0xffffffff, last + 1 is 0. It must count as after the end
            // although its plain value is below every number in the file.
            for (uint32_t after : {c.last + 1, c.last + 2, c.last + 1000}) {
                const Read r = readWith(trel_read_abs_rec, log.get(), after);
                EXPECT_EQ(r.result, TREL_EOF) << after;
                EXPECT_TRUE(r.outNull);
            }
            // For 0..3 these are 0xffffffff, 0xfffffffe and 0xfffffc18: large values that still
            // lie before the start, so the answer is TREL_SOF and not TREL_EOF.
            for (uint32_t before : {c.first - 1, c.first - 2, c.first - 1000}) {
                const Read r = readWith(trel_read_abs_rec, log.get(), before);
                EXPECT_EQ(r.result, TREL_SOF) << before;
                EXPECT_TRUE(r.outNull);
            }
            EXPECT_EQ(log->iLockDepth, 0);
        }
    }
}

// Record 9 continues from the last line to line 0.
TEST(ReadRec, RecordWrappingPastTheLastLineIsWhole) {
    // These 20 bytes exceed D = 15, so the record needs two lines; the assertion below makes sure
    // of that before the parts are placed.
    const std::string nine = "ABCDEFGHIJKLMNOPQRST";
    const std::vector<FixtureLine> parts = recordLines(9, nine, D);
    ASSERT_EQ(parts.size(), 2u);
    const std::vector<FixtureLine> lines = {parts[1], rec(7), rec(8), parts[0]};
    TempDir dir;
    for (const Variant& s : kSetups) {
        SCOPED_TRACE(describe(s));
        LogPtr log = openFixture(dir.path("log"), variantLog(s.text, D, lines), s.mode);
        EXPECT_EQ(readAbs(log.get(), 9), nine + "\n");
        EXPECT_EQ(readAbs(log.get(), 7), "r7\n");
        EXPECT_EQ(readAbs(log.get(), 8), "r8\n");
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 10).result, TREL_EOF);
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 6).result, TREL_SOF);
    }
}

// Sizes around one line's capacity: D fits one line, D + 1 needs two.
TEST(ReadRec, RecordsOfEverySizeAroundALine) {
    // With 13 bytes on a continued line and 15 on the last, D + D - 2 = 28 just fills two lines,
    // 29 needs three (13 + 13 + 3) and 60 needs five (4 * 13 + 8).
    const size_t sizes[] = {1, 5, D - 1, D, D + 1, D + D - 2, D + D - 1, 60};
    std::vector<FixtureLine> lines;
    std::vector<std::string> data;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string d;
        // The letters run on across line ends and start three further for each record.
        // Neighbouring lines of a record begin 13 letters apart, so a line read twice in a row or
        // taken from another record changes the text.
        for (size_t k = 0; k < sizes[i]; ++k) d.push_back(char('a' + (i * 3 + k) % 26));
        data.push_back(d);
        const std::vector<FixtureLine> parts = recordLines(uint32_t(i), d, D);
        lines.insert(lines.end(), parts.begin(), parts.end());
    }
    // One empty line after the newest record keeps this log in the partly full state.
    lines.push_back(emptyLine());
    TempDir dir;
    for (const Variant& s : kSetups) {
        SCOPED_TRACE(describe(s));
        LogPtr log = openFixture(dir.path("log"), variantLog(s.text, D, lines), s.mode);
        for (size_t i = 0; i < data.size(); ++i) {
            // The read hands over a buffer that the caller releases with std::free. It is one byte
            // longer than the data because the returned text ends in a newline.
            char* out = nullptr;
            ASSERT_EQ(trel_read_abs_rec(log.get(), uint32_t(i), &out), TREL_OK) << i;
            EXPECT_EQ(std::strlen(out), data[i].size() + 1);
            EXPECT_EQ(std::string(out), data[i] + "\n");
            std::free(out);
        }
    }
}

TEST(ReadRec, RelativeNumbersAfterResetAndOverwrites) {
    TempDir dir;
    LogPtr log = newLog();
    ASSERT_EQ(trel_new_file_nl(log.get(), dir.path("log").c_str(), 4, D), TREL_OK);
    // One call writes three records, one for each part between newlines. Each fits one line, so
    // the four-line file is left with one line free.
    ASSERT_EQ(trel_write_rec(log.get(), "r0\nr1\nr2"), TREL_OK);
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 0).text, "r0\n");
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 2).text, "r2\n");
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 3).result, TREL_EOF);

    // Records 0 and 1 are overwritten; the base still counts from 0.
    ASSERT_EQ(trel_write_rec(log.get(), "r3\nr4\nr5"), TREL_OK);
    // The file now holds records 2 to 5. Relative numbers 0 and 1 still mean records 0 and 1,
    // which are gone, so the answer is TREL_SOF.
    for (uint32_t gone : {0u, 1u}) {
        const Read r = readWith(trel_read_rec, log.get(), gone);
        EXPECT_EQ(r.result, TREL_SOF) << gone;
        EXPECT_TRUE(r.outNull);
    }
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 2).text, "r2\n");
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 5).text, "r5\n");
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 6).result, TREL_EOF);

    // The reset moves the base to the oldest record, 2. Relative 0 is then record 2, relative 3 is
    // record 5, and relative 4 asks for record 6, past the end.
    ASSERT_EQ(trel_reset_recs(log.get()), TREL_OK);
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 0).text, "r2\n");
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 3).text, "r5\n");
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 4).result, TREL_EOF);
    // The sum wraps: 0xffffffff + 2 is 1 modulo 2^32, a record before the oldest one, hence
    // TREL_SOF.
    EXPECT_EQ(readWith(trel_read_rec, log.get(), 0xffffffff).result, TREL_SOF);
}

// Numbers 13 to 19 are carried by no line. The caches are set by hand: the
// searches alone take a jump in the numbering for the wrap point.
TEST(ReadRec, GapInTheNumbering) {
    TempDir dir;
    for (const Variant& s : kSetups) {
        SCOPED_TRACE(describe(s));
        LogPtr log = openFixture(dir.path("log"), variantLog(s.text, D, {rec(10), rec(11), rec(12), rec(20), rec(21)}),
                                 s.mode);
        log->iFirstLine = 0;
        log->iFirstRec = 10;
        log->iFirstChecked = 1;
        log->iLastLine = 3;
        // Estimate lands on line 2 (record 12), before the gap: the forward walk
        // reaches the newest line.
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 15).result, TREL_EOF);
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 13).result, TREL_EOF);
        // Estimate lands on record 20: the backward walk stops after record 12.
        EXPECT_EQ(readAbs(log.get(), 19), "r20\n");
        // A number inside the gap gets one of two answers, depending on the side where the
        // estimate lands: 13 and 15 give TREL_EOF, 18 and 19 give the next record there is, 20.
        // These expectations therefore move with any change to the estimate.
        EXPECT_EQ(readAbs(log.get(), 18), "r20\n");
        EXPECT_EQ(readAbs(log.get(), 10), "r10\n");
        EXPECT_EQ(readAbs(log.get(), 21), "r21\n");
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 22).result, TREL_EOF);
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 9).result, TREL_SOF);
    }
}

// What comes back from lines that do not add up to their record.
TEST(ReadRec, DamagedRecordsAreCutNotJoined) {
    // Both strings fill a continued line exactly: 13 bytes each.
    const std::string A(D - 2, 'A'), B(D - 2, 'B');
    const struct {
        const char* name;
        std::vector<FixtureLine> lines;
        // The first line's length field caps the record and counts the final newline. With 20
        // there, 19 bytes of data remain: 13 from A and 6 from B, and "CCCC" is never reached.
        // With 17 there are 16: 13 from A and three of the nine B's. The cut text still ends in a
        // newline, and the read still reports TREL_OK.
        std::string want3;
    } cases[] = {
        // Record 3's writer died after its first line; record 4 came next.
        {"writer died", {rec(2), contLine(3, 31, A), rec(4), emptyLine()}, A + "\n"},
        {"writer died, next record continued",
         concat({{rec(2), contLine(3, 31, A)}, recordLines(4, std::string(20, 'x'), D), {emptyLine()}}), A + "\n"},
        // Later lines claim more than the first line's length field.
        {"continued line claims too much",
         {rec(2), contLine(3, 20, A), contLine(3, 100, B), lastLine(3, "CCCC"), rec(4), emptyLine()},
         A + B.substr(0, 6) + "\n"},
        {"last line claims too much", {rec(2), contLine(3, 17, A), lastLine(3, "BBBBBBBBB"), rec(4), emptyLine()},
         A + "BBB\n"},
        {"first line is a short last line", {rec(2), lastLine(3, "x"), contLine(3, 30, B), rec(4), emptyLine()},
         "x\n"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (const Variant& s : kSetups) {
            SCOPED_TRACE(describe(s) << " " << c.name);
            LogPtr log = openFixture(dir.path("log"), variantLog(s.text, D, c.lines), s.mode);
            const Read r = readWith(trel_read_abs_rec, log.get(), 3);
            EXPECT_EQ(r.result, TREL_OK);
            EXPECT_EQ(r.text, c.want3);
            // The damage stays within record 3: the records on either side are still found.
            EXPECT_EQ(readAbs(log.get(), 2), "r2\n");
            EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 4).result, TREL_OK);
        }
    }
}

// With D < 3 a continued line carries nothing: the record ends there.
TEST(ReadRec, ContinuationOnLinesTooShortToCarryIt) {
    const struct {
        const char* name;
        uint16_t dataBytes;
        std::vector<FixtureLine> lines;
        // The length fields promise more than comes back. For D = 2, record 1 claims 6 bytes and
        // has a last line "cd", yet reads as a bare newline. The lines left over must not hide
        // record 2 behind them.
        std::vector<std::string> want;  // records 0, 1, 2
    } cases[] = {
        {"D = 2", 2, {lastLine(0, "ab"), contLine(1, 6, ""), lastLine(1, "cd"), lastLine(2, "ef")},
         {"ab\n", "\n", "ef\n"}},
        {"D = 1", 1, {lastLine(0, "a"), contLine(1, 4, ""), contLine(1, 3, ""), lastLine(2, "f")},
         {"a\n", "\n", "f\n"}},
        {"D = 0", 0, {contLine(0, 9, ""), lastLine(1, ""), contLine(2, 2, ""), emptyLine()}, {"\n", "\n", "\n"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        for (const Variant& s : kSetups) {
            SCOPED_TRACE(describe(s) << " " << c.name);
            LogPtr log = openFixture(dir.path("log"), variantLog(s.text, c.dataBytes, c.lines), s.mode);
            for (uint32_t n = 0; n < c.want.size(); ++n) {
                const Read r = readWith(trel_read_abs_rec, log.get(), n);
                EXPECT_EQ(r.result, TREL_OK) << n;
                EXPECT_EQ(r.text, c.want[n]) << n;
            }
            // Holds both for the full files (D = 2 and D = 1) and for the one that ends in an
            // empty line (D = 0).
            EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), 3).result, TREL_EOF);
        }
    }
}

TEST(ReadRec, HandleWithoutFileRefusesAtOnce) {
    TempDir dir;
    LogPtr fresh = newLog();
    LogPtr closed = openFixture(dir.path("log"), variantLog(true, D, {rec(0), rec(1)}));
    // Closing leaves the handle itself valid; it is then refused in the same way as one that never
    // had a file.
    trel_close_file(closed.get());
    for (TrelLog* log : {fresh.get(), closed.get()}) {
        char* out = kUntouched;
        EXPECT_EQ(trel_read_abs_rec(log, 0, &out), TREL_ERR_NOT_LOG);
        EXPECT_EQ(trel_read_rec(log, 0, &out), TREL_ERR_NOT_LOG);
        // A refusal does not write to out at all, unlike TREL_EOF and TREL_SOF, after which out is
        // null.
        EXPECT_EQ(out, kUntouched);
        EXPECT_EQ(log->iLockDepth, 0);
    }
    char* out = kUntouched;
    EXPECT_EQ(trel_read_abs_rec(nullptr, 0, &out), TREL_ERR_NULL);
    EXPECT_EQ(trel_read_rec(nullptr, 0, &out), TREL_ERR_NULL);
    EXPECT_EQ(out, kUntouched);
}

// A reader that found the log empty still sees what is appended later.
TEST(ReadRec, FollowerOfAnEmptyLogSeesLaterAppends) {
    for (int mode : {TREL_ACCESS_MMAP, TREL_ACCESS_FILE}) {
        SCOPED_TRACE(mode);
        // A new directory for each mode, so that the follower starts from an empty file both
        // times.
        TempDir dir;
        LogPtr writer = newLog();
        ASSERT_EQ(trel_new_file_nl(writer.get(), dir.path("log").c_str(), 6, D), TREL_OK);
        LogPtr follower = newLog();
        trel_setAccessMode(follower.get(), mode);
        ASSERT_EQ(trel_open_file(follower.get(), dir.path("log").c_str(), 0), TREL_OK);
        // This read makes the follower meet the empty state before anything is written. The reads
        // below fail if it keeps relying on that.
        EXPECT_EQ(readWith(trel_read_abs_rec, follower.get(), 0).result, TREL_EOF);

        // The newest first: the ends must both be found again.
        ASSERT_EQ(trel_write_rec(writer.get(), "one\ntwo"), TREL_OK);
        EXPECT_EQ(readAbs(follower.get(), 1), "two\n");
        EXPECT_EQ(readAbs(follower.get(), 0), "one\n");
        EXPECT_EQ(readWith(trel_read_abs_rec, follower.get(), 2).result, TREL_EOF);

        ASSERT_EQ(trel_write_rec(writer.get(), "three"), TREL_OK);
        EXPECT_EQ(readAbs(follower.get(), 2), "three\n");
        uint32_t last = 0;
        EXPECT_EQ(trel_last_abs_rec(follower.get(), &last), TREL_OK);
        EXPECT_EQ(last, 2u);
    }
}

TEST(ReadRec, LockHeldElsewhereGivesLockErrorAndLeavesOutAlone) {
    TempDir dir;
    LogPtr log = openFixture(dir.path("log"), variantLog(true, D, {rec(0), rec(1), emptyLine()}));
    // Keeps the test short: each refused read gives up after few attempts.
    trel_set_num_retries(log.get(), 1);
    {
        LockPeer other(dir.path("log"));
        // The errors expected below mean something only if the other side really holds the
        // exclusive lock.
        ASSERT_TRUE(other.hold(F_WRLCK));
        char* out = kUntouched;
        EXPECT_EQ(trel_read_abs_rec(log.get(), 0, &out), TREL_ERR_LOCK);
        EXPECT_EQ(out, kUntouched);
        EXPECT_EQ(trel_read_rec(log.get(), 1, &out), TREL_ERR_LOCK);
        EXPECT_EQ(out, kUntouched);
        EXPECT_EQ(log->iLockDepth, 0);
    }
    // With the other holder out of scope the same handle reads again, so the refused attempts left
    // nothing behind in it.
    EXPECT_EQ(readAbs(log.get(), 1), "r1\n");
}

// Records of mixed sizes written round the file several times read back as
// a model of the lines says: whole, except the oldest, of which only the
// lines that survive come back.
TEST(ReadRec, WrittenLogReadsBackEveryRecord) {
    const int N = 7;
    // These sizes take 1, 1, 2, 2, 3, 3, 1, 1, 2, 1 and 3 lines, 20 in all. The 45 records
    // therefore use 81 lines, more than eleven times round the seven-line file, and records 41 to
    // 44 remain.
    const size_t sizes[] = {1, 15, 16, 28, 29, 40, 3, 14, 27, 2, 41};
    TempDir dir;
    LogPtr writer = newLog();
    ASSERT_EQ(trel_new_file_nl(writer.get(), dir.path("log").c_str(), N, D), TREL_OK);

    std::vector<std::string> data;
    std::map<uint32_t, std::pair<uint32_t, int>> owner;  // line -> record, index of its line
    uint32_t next = 0;
    for (uint32_t r = 0; r < 45; ++r) {
        std::string d;
        for (size_t k = 0; k < sizes[r % std::size(sizes)]; ++k) d.push_back(char('a' + (r * 7 + k) % 26));
        ASSERT_EQ(trel_write_rec(writer.get(), d.c_str()), TREL_OK) << r;
        data.push_back(d);
        // One line up to 15 bytes, otherwise a last line of up to 15 plus as many lines of 13 as
        // the rest needs; adding D - 3 rounds that division up. 28 bytes give 1 + 25 / 13 = 2
        // lines, 29 give 1 + 26 / 13 = 3.
        const size_t lines = d.size() <= D ? 1 : 1 + (d.size() - D + (D - 3)) / (D - 2);
        for (size_t k = 0; k < lines; ++k) owner[next++ % N] = {r, int(k)};
    }
    std::map<uint32_t, int> firstSurviving;  // record -> index of its first surviving line
    for (const auto& [line, who] : owner) {
        auto it = firstSurviving.find(who.first);
        if (it == firstSurviving.end() || who.second < it->second) firstSurviving[who.first] = who.second;
    }
    // The smallest and largest keys are the two ends only because the numbers here, 0 to 44, do
    // not wrap.
    const uint32_t oldest = firstSurviving.begin()->first;
    const uint32_t newest = firstSurviving.rbegin()->first;

    for (int mode : {TREL_ACCESS_MMAP, TREL_ACCESS_FILE}) {
        SCOPED_TRACE(mode);
        LogPtr log = newLog();
        trel_setAccessMode(log.get(), mode);
        ASSERT_EQ(trel_open_file(log.get(), dir.path("log").c_str(), 0), TREL_OK);
        uint32_t first = 0, last = 0;
        EXPECT_EQ(trel_first_abs_rec(log.get(), &first), TREL_OK);
        EXPECT_EQ(trel_last_abs_rec(log.get(), &last), TREL_OK);
        EXPECT_EQ(first, oldest);
        EXPECT_EQ(last, newest);
        for (uint32_t r = oldest; r <= newest; ++r) {
            const std::string whole = data[r];
            // A line that was overwritten ahead of a surviving one of the same record was a
            // continued line and so took exactly D - 2 bytes with it: a first surviving index of 1
            // means the text starts at byte 13.
            const std::string want = whole.substr(size_t(firstSurviving[r]) * (D - 2)) + "\n";
            EXPECT_EQ(readAbs(log.get(), r), want) << r;
        }
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), newest + 1).result, TREL_EOF);
        EXPECT_EQ(readWith(trel_read_abs_rec, log.get(), oldest - 1).result, TREL_SOF);
    }
}

// Files of random lines under a valid header, of every small geometry: every
// read ends with a result, and a returned record is a terminated string.
TEST(ReadRec, RandomLinesNeverCrashTheReader) {
    // A fixed seed gives the same files on every run, so the round named in a failure can be
    // repeated.
    std::mt19937 rng(7);
    TempDir dir;
    for (int round = 0; round < 200; ++round) {
        const bool text = round % 2 == 0;
        // 0 to 23 data bytes, which includes the sizes below 3 where a continued line carries
        // nothing.
        const uint16_t dataBytes = uint16_t(rng() % 24);
        const size_t N = 1 + rng() % 9;
        // Header-like lines: a few record numbers, any lengths, any bytes after.
        std::vector<FixtureLine> lines;
        // In about a third of the rounds the numbers run from 0xfffffffc to 1, across the wrap at
        // 2^32.
        const uint32_t base = rng() % 3 == 0 ? 0xfffffffcu : 0u;
        for (size_t i = 0; i < N; ++i) {
            FixtureLine l;
            l.empty = rng() % 5 == 0;
            l.rec = base + rng() % 6;
            // A quarter of the lengths are arbitrary 16-bit values; the others reach up to
            // dataBytes + 7, just above what a line holds. The data itself stays within the line.
            l.length = uint16_t(rng() % 4 == 0 ? rng() : rng() % (dataBytes + 8));
            l.continued = rng() % 3 == 0;
            for (size_t k = 0, n = rng() % (dataBytes + 1); k < n; ++k) l.data.push_back(char(rng()));
            lines.push_back(l);
        }
        std::string bytes = variantLog(text, dataBytes, lines);
        for (int k = 0, n = int(rng() % 4); k < n; ++k) {
            // The stray bytes go only behind the file header, because the open below is asserted
            // to succeed. They may hit a line's number, length or marks as well as its data.
            const size_t header = text ? 85 : 12;
            bytes[header + rng() % (bytes.size() - header)] = char(rng());
        }
        writeFile(dir.path("log"), bytes);
        for (int mode : {TREL_ACCESS_MMAP, TREL_ACCESS_FILE}) {
            SCOPED_TRACE(testing::Message() << "round " << round << " mode " << mode);
            LogPtr log = newLog();
            trel_setAccessMode(log.get(), mode);
            ASSERT_EQ(trel_open_file(log.get(), dir.path("log").c_str(), 0), TREL_OK);
            uint32_t n = 0;
            // A file in which no first record is found, such as one of empty lines only, has
            // nothing to walk.
            if (trel_first_abs_rec(log.get(), &n) != TREL_OK) continue;
            int result = TREL_OK;
            // At most 2 * N + 3 reads. If they all succeeded, result would still be TREL_OK and
            // the check after the loop would fail, so this also tests that walking up the numbers
            // comes to an end.
            for (size_t i = 0; i <= 2 * N + 2 && result == TREL_OK; ++i, ++n) {
                char* out = nullptr;
                result = trel_read_abs_rec(log.get(), n, &out);
                if (result == TREL_OK) {
                    ASSERT_NE(out, nullptr);
                    // strlen depends on the terminator being there; 65535 is the largest value a
                    // 16-bit length field can hold.
                    EXPECT_LE(std::strlen(out), 65535u);
                    std::free(out);
                } else {
                    EXPECT_EQ(out, nullptr);
                }
            }
            EXPECT_TRUE(result == TREL_EOF || result == TREL_SOF) << result;
            EXPECT_EQ(log->iLockDepth, 0);
        }
    }
}
