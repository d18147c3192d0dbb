// The cursor against reads by number: the same answer for every number, in
// batches, while writers append, and on bad arguments.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <string_view>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trelInternal.h"

using namespace trel_test;

namespace {

struct CursorDeleter {
    void operator()(TrelCursor* c) const { trel_cursor_destroy(c); }
};
using CursorPtr = std::unique_ptr<TrelCursor, CursorDeleter>;

struct Backend {
    const char* name;
    int mode;
};
constexpr Backend kBackends[] = {{"map", TREL_ACCESS_MMAP}, {"stream", TREL_ACCESS_FILE}};

LogPtr openLog(const std::string& path, int mode, int access = 0) {
    LogPtr log = newLog();
    trel_setAccessMode(log.get(), mode);
    EXPECT_EQ(trel_open_file(log.get(), path.c_str(), access), TREL_OK) << path;
    return log;
}

// Steps a cursor and reads by number side by side from `from`, for at most
// `steps` numbers: both must give the same result and the same bytes. A
// non-zero answer must repeat (the cursor stays), then the cursor is moved
// on by a seek. Returns the records that both gave.
size_t expectSameAsReads(TrelLog* log, uint32_t from, uint32_t steps, const std::string& what) {
    SCOPED_TRACE(what);
    CursorPtr cursor(trel_cursor_create(log, from));
    EXPECT_NE(cursor, nullptr);
    if (!cursor) return 0;
    size_t records = 0;
    uint32_t n = from;
    for (uint32_t i = 0; i < steps; ++i, ++n) {
        char* text = nullptr;
        const int want = trel_read_abs_rec(log, n, &text);
        uint32_t rec = 0;
        const char* got = nullptr;
        size_t length = 0;
        const int result = trel_cursor_next(cursor.get(), &rec, &got, &length);
        EXPECT_EQ(result, want) << "number " << n;
        if (want == TREL_OK && result == TREL_OK) {
            EXPECT_EQ(rec, n);
            // The same bytes up to and with the NUL (a damaged binary line
            // may end in another byte than the newline).
            EXPECT_EQ(got[length], '\0');
            EXPECT_GT(length, 0u);
            EXPECT_EQ(std::memcmp(got, text, length + 1), 0) << "number " << n << ": " << text;
            EXPECT_EQ((trel_cursor_flags(cursor.get()) & TREL_REC_NUL) != 0, std::memchr(got, 0, length) != nullptr)
                << "number " << n;
            ++records;
        } else if (result != TREL_OK) {
            EXPECT_EQ(trel_cursor_next(cursor.get(), &rec, &got, &length), result) << "the cursor moved";
            EXPECT_EQ(trel_cursor_seek(cursor.get(), n + 1), TREL_OK);
        }
        std::free(text);
        if (::testing::Test::HasFailure()) break;
    }
    return records;
}

// On a log of any shape the cursor may go past lines that reads stop at, but
// says so: it never goes back, a number it skips is followed by a record
// marked TREL_REC_AFTER_DAMAGE (or by TREL_EOF within the ends), and a record
// it hands out unmarked, or only cut, is the one a read of its number gives
// where that read finds one (past damage, reads may not).
void expectConsistentWithReads(TrelLog* log, uint32_t from, uint32_t steps, const std::string& what) {
    SCOPED_TRACE(what);
    CursorPtr cursor(trel_cursor_create(log, from));
    ASSERT_NE(cursor, nullptr);
    uint32_t n = from;
    for (uint32_t i = 0; i < steps; ++i) {
        uint32_t rec = 0;
        const char* got = nullptr;
        size_t length = 0;
        const int result = trel_cursor_next(cursor.get(), &rec, &got, &length);
        if (result == TREL_OK) {
            const unsigned flags = trel_cursor_flags(cursor.get());
            EXPECT_GE(int32_t(rec - n), 0) << "went back from " << n << " to " << rec;
            if (rec != n) {
                EXPECT_TRUE(flags & TREL_REC_AFTER_DAMAGE) << "skipped " << n << " to " << rec;
            }
            EXPECT_EQ(got[length], '\0');
            EXPECT_EQ((flags & TREL_REC_NUL) != 0, std::memchr(got, 0, length) != nullptr) << "number " << rec;
            if ((flags & ~(TREL_REC_CUT | TREL_REC_NUL)) == 0) {
                char* text = nullptr;
                if (trel_read_abs_rec(log, rec, &text) == TREL_OK) {
                    EXPECT_EQ(std::memcmp(got, text, length + 1), 0) << "number " << rec << ": " << text;
                }
                std::free(text);
            }
            n = rec + 1;
        } else {
            char* text = nullptr;
            const int want = trel_read_abs_rec(log, n, &text);
            std::free(text);
            uint32_t last = 0;
            const bool withinEnds = trel_last_abs_rec(log, &last) == TREL_OK && int32_t(last - n) >= 0;
            if (result != want) {
                EXPECT_TRUE(result == TREL_EOF && withinEnds) << "number " << n << ": " << result;
            }
            EXPECT_EQ(trel_cursor_seek(cursor.get(), n + 1), TREL_OK);
            ++n;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// Many records a call give what as many one-record calls give, record by
// record with their marks, and the same answers between; the batch sizes
// vary so that they end inside and at the bounds of the cursor's batches.
void expectBatchesSameAsNext(TrelLog* log, uint32_t from, uint32_t steps, const std::string& what) {
    SCOPED_TRACE(what + ", many a call");
    CursorPtr one(trel_cursor_create(log, from)), many(trel_cursor_create(log, from));
    ASSERT_TRUE(one && many);
    std::vector<TrelCursorRecord> got(1024);
    size_t have = 0, at = 0, calls = 0;
    uint32_t n = from;
    for (uint32_t i = 0; i < steps; ++i) {
        uint32_t rec = 0;
        const char* text = nullptr;
        size_t length = 0;
        const int want = trel_cursor_next(one.get(), &rec, &text, &length);
        if (at == have) {
            const size_t max = std::array<size_t, 5>{1, 3, 1000, 1024, 17}[calls++ % 5];
            have = 99;
            const int result = trel_cursor_next_batch(many.get(), got.data(), max, &have);
            EXPECT_EQ(result, want) << "number " << n;
            if (result != TREL_OK) {
                EXPECT_EQ(have, 0u);
            } else {
                EXPECT_GE(have, 1u);
                EXPECT_LE(have, max);
                EXPECT_EQ(trel_cursor_flags(many.get()), got[have - 1].flags);
            }
            at = 0;
            if (result != TREL_OK) have = 0;
        }
        if (want == TREL_OK) {
            if (at == have) break;  // failed above
            const TrelCursorRecord& r = got[at++];
            EXPECT_EQ(r.rec, rec);
            EXPECT_EQ(r.flags, trel_cursor_flags(one.get())) << "number " << rec;
            EXPECT_EQ(std::string_view(r.text, r.length + 1), std::string_view(text, length + 1)) << "number " << rec;
            n = rec + 1;
        } else {
            EXPECT_EQ(at, have) << "records after an answer of " << want;
            EXPECT_EQ(trel_cursor_seek(one.get(), n + 1), TREL_OK);
            EXPECT_EQ(trel_cursor_seek(many.get(), n + 1), TREL_OK);
            have = at = 0;
            ++n;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// From two before the oldest to two past the newest.
size_t expectWholeLogSameAsReads(TrelLog* log, const std::string& what) {
    uint32_t first = 0, last = 0;
    if (trel_first_abs_rec(log, &first) != TREL_OK || trel_last_abs_rec(log, &last) != TREL_OK)
        return expectSameAsReads(log, 0, 4, what);
    // A damaged log's ends may lie either way round.
    const uint32_t span = std::min(last - first + 5, 3 * log->iNumLines + 10);
    expectBatchesSameAsNext(log, first - 2, span, what);
    return expectSameAsReads(log, first - 2, span, what);
}

std::string recordText(uint32_t i, size_t bytes) {
    std::string s = "rec" + std::to_string(i) + ":";
    while (s.size() < bytes) s += char('a' + (s.size() + i) % 26);
    return s.substr(0, std::max(bytes, size_t(1)));
}

// A log the library makes and fills: `lines` lines of `chars` data bytes,
// `count` records whose lengths `size(i)` gives.
enum Variant { kBinary = 0, kText = 1, kChecksums = 2 };

void writeLog(const std::string& path, int variant, uint32_t lines, uint16_t chars, uint32_t count,
              const std::function<size_t(uint32_t)>& size) {
    if (variant != kBinary) {
        LogPtr maker = newLog();
        const unsigned flags = variant == kChecksums ? TREL_CREATE_CHECKSUMS : 0u;
        ASSERT_EQ(trel_new_file_ex(maker.get(), path.c_str(), lines, chars, flags), TREL_OK);
    } else {
        // The library appends to binary logs but does not make them.
        writeFile(path, binaryLog(uint16_t(chars + 9), std::vector<FixtureLine>(lines, emptyLine())));
    }
    LogPtr writer = openLog(path, TREL_ACCESS_MMAP, 1);
    for (uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(trel_write_rec(writer.get(), recordText(i, size(i)).c_str()), TREL_OK);
}

struct WrittenCase {
    const char* name;
    uint32_t lines;
    uint16_t chars;
    uint32_t count;
    std::function<size_t(uint32_t)> size;
};

}  // namespace

// Each line of 250 data bytes (the longestRecords case) takes a header too.
static_assert(4 * (kMaxRecordBytes + kMaxRecordBytes / 250 * kBinLineHeaderSize) > kCursorBatchBytes,
              "four longest records must not fit in one batch");

TEST(Cursor, GivesWhatReadsGiveOnWrittenLogs) {
    const auto one = [](uint32_t i) { return size_t(3 + i % 9); };
    const auto mixed = [](uint32_t i) { return size_t(1 + (i * 37) % 70); };
    const WrittenCase cases[] = {
        {"empty", 10, 15, 0, one},
        {"oneRecord", 10, 15, 1, one},
        {"partlyFull", 40, 15, 25, one},
        {"fullNotWrapped", 20, 15, 20, one},
        {"wrappedOneLine", 50, 15, 133, one},
        {"wrappedSpanningTheEnd", 23, 15, 61, mixed},
        // Many records of many lines each: batches end inside runs of long
        // records, by bytes and by line reads.
        {"batchBoundariesInLongRecords", 6000, 40, 900, [](uint32_t i) { return size_t(300 + (i * 131) % 900); }},
        {"batchBoundariesByCount", 3000, 20, 5000, one},
        // Records as long as any log takes, two short ones between each two:
        // the four of them do not fit in a batch.
        {"longestRecords", 800, 250, 12,
         [](uint32_t i) { return i % 3 == 1 ? size_t(kMaxRecordBytes - 1) : size_t(40); }},
        // Records of 1 KiB, taken from the lines read ahead.
        {"kibRecords", 4000, 120, 600, [](uint32_t) { return size_t(1024); }},
        // Every multiple of the data a line holds, and one byte either side,
        // so that records end at every place of a line and of a batch.
        {"multiplesOfTheLine", 3000, 30, 1500, [](uint32_t i) { return size_t(31 * (1 + i % 12) - 1 + i % 3); }},
        // A few very long records among many one-line ones skew a read's
        // estimate by thousands of lines.
        {"fewLongAmongManyShort", 20000, 100, 18000,
         [](uint32_t i) { return i % 3000 == 1500 ? size_t(30000) : size_t(20 + i % 60); }},
        // Records of two lines (a continued line and the rest, every length
        // that takes two), runs of them wrapped past the end of the file and
        // ending batches; some full lines and records of three between.
        {"twoLineRecords", 2999, 30, 4000, [](uint32_t i) { return size_t(31 + i % 28); }},
        {"twoLineAmongOneLine", 3001, 30, 5000,
         [](uint32_t i) { return size_t(i % 5 == 0 ? 30 + i % 30 : i % 7 == 0 ? 59 : 5 + i % 25); }},
        // The longest records beside runs of short ones, wrapped.
        {"longestAmongShort", 1500, 200, 400,
         [](uint32_t i) { return i % 97 == 5 ? size_t(kMaxRecordBytes - 1) : size_t(10 + i % 50); }},
    };
    for (int variant : {kText, kBinary, kChecksums}) {
        for (const WrittenCase& c : cases) {
            TempDir dir;
            const std::string path = dir.path("w.log");
            writeLog(path, variant, c.lines, c.chars, c.count, c.size);
            for (const Backend& b : kBackends) {
                LogPtr log = openLog(path, b.mode);
                const char* names[] = {" binary ", " text ", " checksums "};
                const std::string what = std::string(c.name) + names[variant] + b.name;
                const size_t got = expectWholeLogSameAsReads(log.get(), what);
                if (c.count > 0) {
                    EXPECT_GT(got, 0u) << what;
                }
                // A log as its writer left it: no record is marked as
                // coming after damage or cut, in batches of every bound.
                uint32_t rec = 0;
                if (trel_first_abs_rec(log.get(), &rec) == TREL_OK) {
                    CursorPtr cursor(trel_cursor_create(log.get(), rec));
                    std::vector<TrelCursorRecord> batch(1024);
                    size_t have = 0;
                    while (trel_cursor_next_batch(cursor.get(), batch.data(), batch.size(), &have) == TREL_OK) {
                        for (size_t i = 0; i < have; ++i)
                            EXPECT_EQ(batch[i].flags & (TREL_REC_AFTER_DAMAGE | TREL_REC_CUT), 0u)
                                << what << ": number " << batch[i].rec;
                        if (::testing::Test::HasFailure()) return;
                    }
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// A NUL written into a record's text on disk: the record is marked, as
// far as the look over the lines read ahead and the look per record find it
// (a record's first line or a later one, one-line and longer records).
TEST(Cursor, MarksTextsThatHoldANul) {
    for (int variant : {kText, kBinary}) {
        TempDir dir;
        const std::string path = dir.path("nul.log");
        writeLog(path, variant, 3000, 30, 2500,
                 [](uint32_t i) { return size_t(i % 10 == 0 ? 100 : i % 10 == 5 ? 40 + i % 19 : 12 + i % 7); });
        size_t planted = 0;
        {
            LogPtr log = openLog(path, TREL_ACCESS_MMAP);
            const int fd = ::open(path.c_str(), O_RDWR);
            ASSERT_GE(fd, 0);
            const size_t H = size_t(trelLineHeaderSize(log.get()));
            uint32_t prevNum = 0;
            for (uint32_t line = 0; line < log->iNumLines; ++line) {
                unsigned char head[16];
                const off_t pos = off_t(trelAbsLineToPos(log.get(), line));
                ASSERT_EQ(::pread(fd, head, sizeof head, pos), ssize_t(sizeof head));
                TrelLineHeader h;
                trelDecodeLineHeader(head, log->iTextFormat, &h);
                // Some in every line of their record, some in the second
                // line of a two-line record only.
                const bool laterLine = line > 0 && h.iRecNum == prevNum;
                prevNum = h.iRecNum;
                if (h.iRecNum % 97 == 3 || h.iRecNum % 89 == 10 || (h.iRecNum % 10 == 5 && h.iRecNum % 3 == 0 && laterLine)) {
                    ASSERT_EQ(::pwrite(fd, "", 1, pos + off_t(H) + 2), 1);
                    ++planted;
                }
            }
            ::close(fd);
        }
        ASSERT_GT(planted, 40u);
        for (const Backend& b : kBackends) {
            LogPtr log = openLog(path, b.mode);
            const std::string what = std::string(variant == kText ? "text " : "binary ") + b.name;
            expectWholeLogSameAsReads(log.get(), what);
            uint32_t rec = 0;
            ASSERT_EQ(trel_first_abs_rec(log.get(), &rec), TREL_OK);
            CursorPtr cursor(trel_cursor_create(log.get(), rec));
            size_t marked = 0;
            const char* text;
            size_t length;
            while (trel_cursor_next(cursor.get(), &rec, &text, &length) == TREL_OK)
                marked += (trel_cursor_flags(cursor.get()) & TREL_REC_NUL) != 0;
            EXPECT_GT(marked, 20u) << what;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// Records of two lines whose second line is damaged, in logs the library
// wrote: a wrong number, length or form, a missing continuation, a bad check
// (a changed byte of the data); the cursor gives what reads give. Records of
// mixed sizes go mostly the general way; records all of one size go through
// the lines read ahead as a run, where two-line records have a way of their
// own.
TEST(Cursor, GivesWhatReadsGiveWhereSecondLinesAreDamaged) {
    struct Sizes {
        const char* name;
        size_t (*size)(uint32_t);
    };
    const Sizes sizes[] = {
        {"mixed", [](uint32_t i) { return size_t(i % 9 == 4 ? 8 : 31 + i % 28); }},
        {"twoLines", [](uint32_t) { return size_t(40); }},
        {"threeLines", [](uint32_t) { return size_t(70); }},
    };
    struct Damage {
        const char* name;
        size_t at;  // from the line's start, or kData + k, or kContinued
        char byte;
    };
    constexpr size_t kData = 1000;          // kData + k: the k-th data byte
    constexpr size_t kContinued = 999;      // the first line's continuation
    const Damage damages[] = {
        {"numberNotHex", kLineRecField + 7, 'z'},   {"numberOther", kLineRecField + 6, '7'},
        {"length", kLineLenField + 3, '0'},   {"lengthSpace", kLineLenEnd, 'x'},
        {"continuation", kContinued, ' '},             {"data", kData + 1, '#'},
        {"open", kLineOpen, '('},
    };
    for (const Sizes& z : sizes) {
        for (int variant : {kText, kChecksums}) {
            for (const Damage& d : damages) {
                TempDir dir;
                const std::string path = dir.path("d.log");
                writeLog(path, variant, 2000, 30, 2600, z.size);
                {
                    LogPtr log = openLog(path, TREL_ACCESS_MMAP);
                    const int fd = ::open(path.c_str(), O_RDWR);
                    ASSERT_GE(fd, 0);
                    const uint32_t L = log->iLineLength;
                    const size_t H = size_t(trelLineHeaderSize(log.get()));
                    // Away from the ends, whose searches a damaged number misleads.
                    uint32_t oldest = 0, newest = 0;
                    ASSERT_EQ(trel_first_abs_rec(log.get(), &oldest), TREL_OK);
                    ASSERT_EQ(trel_last_abs_rec(log.get(), &newest), TREL_OK);
                    uint32_t prev = 0;
                    bool prevKnown = false;
                    for (uint32_t line = 0; line < log->iNumLines; ++line) {
                        std::vector<unsigned char> bytes(L);
                        const off_t pos = off_t(trelAbsLineToPos(log.get(), line));
                        ASSERT_EQ(::pread(fd, bytes.data(), L, pos), ssize_t(L));
                        TrelLineHeader h;
                        trelDecodeLineHeader(bytes.data(), log->iTextFormat, &h);
                        // Second lines only (their first line carried the same
                        // number), here and there.
                        const bool second = prevKnown && prev == h.iRecNum;
                        prev = h.iRecNum;
                        prevKnown = true;
                        if (!second || h.iRecNum % 53 != 7 || h.iRecNum < oldest + 20 || h.iRecNum + 20 > newest) continue;
                        // The continuation is the first line's, before this one.
                        const off_t where = d.at == kContinued ? pos - 3 : d.at >= kData ? pos + off_t(H + d.at - kData)
                                                                                 : pos + off_t(d.at);
                        ASSERT_EQ(::pwrite(fd, &d.byte, 1, where), 1);
                    }
                    ::close(fd);
                }
                for (const Backend& b : kBackends) {
                    LogPtr log = openLog(path, b.mode);
                    const std::string what = std::string(z.name) + " " + d.name +
                                             (variant == kText ? " text " : " checksums ") + b.name;
                    // A damaged later line cuts its record short, which a read
                    // refuses in a checksummed log: the cursor hands it out cut.
                    uint32_t oldest = 0, newest = 0;
                    ASSERT_EQ(trel_first_abs_rec(log.get(), &oldest), TREL_OK) << what;
                    ASSERT_EQ(trel_last_abs_rec(log.get(), &newest), TREL_OK) << what;
                    const uint32_t span = std::min(newest - oldest + 5, 3 * log->iNumLines + 10);
                    expectBatchesSameAsNext(log.get(), oldest - 2, span, what);
                    expectConsistentWithReads(log.get(), oldest - 2, span, what);
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

// Hand-made logs: numbering across 2^32, gaps, torn records, stray lines.
TEST(Cursor, GivesWhatReadsGiveOnHandMadeLogs) {
    constexpr int D = 15;
    const auto recs = [](std::initializer_list<std::pair<uint32_t, std::string>> list) {
        std::vector<FixtureLine> out;
        for (const auto& [n, data] : list) {
            const auto lines = recordLines(n, data, D);
            out.insert(out.end(), lines.begin(), lines.end());
        }
        return out;
    };
    const auto join = [](std::vector<FixtureLine> a, const std::vector<FixtureLine>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string longText(40, 'x');
    struct Case {
        const char* name;
        std::vector<FixtureLine> lines;
    };
    const Case cases[] = {
        {"past2To32",
         join(recs({{0, "zero"}, {1, longText}, {2, "two"}}),
              recs({{0xfffffffcu, "c"}, {0xfffffffdu, longText}, {0xfffffffeu, "e"}, {0xffffffffu, "f"}}))},
        {"past2To32SpanningTheEnd",
         join(join({contLine(0xffffffffu, 30, longText.substr(0, D - 2))}, recs({{0, "a"}, {1, "b"}})),
              join({emptyLine()}, recs({{0xfffffffeu, "e"}, {0xffffffffu, longText.substr(0, 29)}})))},
        {"gapInTheNumbering", recs({{5, "five"}, {6, longText}, {9, "nine"}, {10, "ten"}})},
        // Writers that died after a record's first lines: the next record
        // follows at once, or older lines remain.
        {"tornRecordThenNext",
         join(join(recs({{1, "one"}, {2, "two"}}), {contLine(3, 40, longText.substr(0, D - 2))}),
              recs({{4, "four"}, {5, longText}, {6, "six"}}))},
        {"tornRecordThenOlderLines",
         join(join(recs({{7, "seven"}, {8, "eight"}}), {contLine(9, 40, longText.substr(0, D - 2))}),
              recs({{3, longText}, {4, "four"}, {5, "five"}, {6, "six"}}))},
        {"continuedClaimsMore", join(recs({{1, "one"}}), {contLine(2, 90, longText.substr(0, D - 2)),
                                                          contLine(2, 60, longText.substr(0, D - 2)),
                                                          lastLine(2, "end"), lastLine(3, "three")})},
        {"strayLines", join(recs({{10, "a"}, {11, "b"}, {500, "stray"}, {13, "d"}, {14, longText}}),
                            join({emptyLine()}, recs({{2, "old"}, {16, "p"}})))},
        // One-line records whose numbers come round again: a read of a
        // number finds the copy its search lands on, not the next line.
        {"numbersRepeated", join(recs({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}}),
                                 recs({{3, "C"}, {4, "D"}, {5, "E"}, {6, "F"}, {7, "G"}, {8, "H"}, {9, "I"}}))},
        {"numbersRepeatedAfterTheBreak",
         join(recs({{12, "l"}, {13, "m"}, {14, "n"}, {15, "o"}, {16, "p"}}),
              recs({{5, "e"}, {6, "f"}, {7, "g"}, {8, "h"}, {9, "i"}, {10, "j"}, {11, "k"}, {12, "L"}, {13, "M"},
                    {14, "N"}}))},
        {"recordZeroEmptyLookingLine",
         {lastLine(0, "zero"), contLine(0, 0, longText.substr(0, D - 2)), lastLine(1, "one")}},
    };
    for (bool text : {true, false}) {
        for (const Case& c : cases) {
            TempDir dir;
            const std::string path = dir.path("h.log");
            writeFile(path, variantLog(text, D, c.lines));
            for (const Backend& b : kBackends) {
                LogPtr log = openLog(path, b.mode);
                const std::string what = std::string(c.name) + (text ? " text " : " binary ") + b.name;
                expectWholeLogSameAsReads(log.get(), what);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// Damaged logs of random numbering: whatever a read answers, the cursor does.
TEST(Cursor, SaysWhereItDiffersFromReadsOnRandomLogs) {
    constexpr int D = 12;
    std::mt19937 rng(20261223);
    TempDir dir;
    const std::string path = dir.path("r.log");
    for (int round = 0; round < 150; ++round) {
        const bool text = round % 2 == 0;
        const uint32_t base = round % 3 == 0 ? 0xfffffff0u : uint32_t(rng() % 50);
        std::vector<FixtureLine> lines;
        uint32_t n = base;
        const size_t count = 4 + rng() % 40;
        while (lines.size() < count) {
            switch (rng() % 10) {
                case 0: lines.push_back(emptyLine()); break;
                case 1: n += rng() % 5; break;          // a gap
                case 2: n -= rng() % 8; break;          // an older run
                case 3: lines.push_back(contLine(n, uint16_t(rng() % 60), std::string(D - 2, 'c'))); break;
                default: {
                    const std::string data(1 + rng() % (3 * D), char('a' + rng() % 26));
                    const auto rec = recordLines(n++, data, D);
                    lines.insert(lines.end(), rec.begin(), rec.end());
                }
            }
        }
        writeFile(path, variantLog(text, D, lines));
        LogPtr log = openLog(path, round % 4 < 2 ? TREL_ACCESS_MMAP : TREL_ACCESS_FILE);
        uint32_t first = 0;
        const uint32_t from = trel_first_abs_rec(log.get(), &first) == TREL_OK ? first - 3 : base;
        expectConsistentWithReads(log.get(), from, uint32_t(count) * 2 + 10, "round " + std::to_string(round));
        if (::testing::Test::HasFailure()) return;
    }
}

// A batch hands out the records as they stood when it was read.
TEST(Cursor, BatchKeepsRecordsOverwrittenAfterItWasRead) {
    TempDir dir;
    const std::string path = dir.path("b.log");
    writeLog(path, kText, 100, 20, 100, [](uint32_t) { return size_t(8); });
    LogPtr reader = openLog(path, TREL_ACCESS_MMAP);
    LogPtr writer = openLog(path, TREL_ACCESS_MMAP, 1);
    CursorPtr cursor(trel_cursor_create(reader.get(), 0));
    uint32_t rec;
    const char* text;
    size_t length;
    ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &text, &length), TREL_OK);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(trel_write_rec(writer.get(), "new"), TREL_OK);
    for (uint32_t n = 1; n < 100; ++n) {
        ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &text, &length), TREL_OK);
        EXPECT_EQ(rec, n);
        EXPECT_EQ(std::string(text, length), recordText(n, 8) + "\n");
    }
    // The appended ones come next; a seek back finds the overwritten ones gone.
    ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &text, &length), TREL_OK);
    EXPECT_EQ(rec, 100u);
    EXPECT_EQ(std::string(text, length), "new\n");
    EXPECT_EQ(trel_cursor_seek(cursor.get(), 10), TREL_OK);
    EXPECT_EQ(trel_cursor_next(cursor.get(), &rec, &text, &length), TREL_SOF);
}

// The next batch goes on from where the last one ended only while that line
// still holds the last record: here it has become the first line of the next
// record, which a read gives whole.
TEST(Cursor, NextBatchSearchesWhenTheLastRecordsLineChanged) {
    constexpr int D = 15;
    constexpr uint32_t kFirst = kCursorBatchRecords;  // one batch of one-line records
    constexpr uint32_t kRecords = kFirst + 500;
    const auto oneLine = [](uint32_t from, uint32_t to) {
        std::vector<FixtureLine> lines;
        for (uint32_t n = from; n < to; ++n) lines.push_back(lastLine(n, "r" + std::to_string(n)));
        return lines;
    };
    for (bool text : {true, false}) {
        for (const Backend& b : kBackends) {
            SCOPED_TRACE(std::string(text ? "text " : "binary ") + b.name);
            TempDir dir;
            const std::string path = dir.path("c.log");
            writeFile(path, variantLog(text, D, oneLine(0, kRecords)));
            LogPtr log = openLog(path, b.mode);
            CursorPtr cursor(trel_cursor_create(log.get(), 0));
            uint32_t rec = 0;
            const char* got = nullptr;
            size_t length = 0;
            uint32_t n = 0;  // through the first batch, up to where the second one starts
            for (; n < kFirst; ++n) ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &got, &length), TREL_OK);
            // The same header and size; the last record's line now starts the next record.
            std::vector<FixtureLine> lines = oneLine(0, kFirst - 1);
            const std::vector<FixtureLine> two = recordLines(kFirst, std::string(D + 5, 'x'), D);
            ASSERT_EQ(two.size(), 2u);
            lines.insert(lines.end(), two.begin(), two.end());
            const std::vector<FixtureLine> rest = oneLine(kFirst + 1, kRecords);
            lines.insert(lines.end(), rest.begin(), rest.end());
            writeFile(path, variantLog(text, D, lines));
            for (; n < kRecords; ++n) {
                int want = 0;
                const std::string expected = readAbs(log.get(), n, &want);
                ASSERT_EQ(want, TREL_OK) << n;
                ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &got, &length), TREL_OK) << n;
                EXPECT_EQ(rec, n);
                ASSERT_EQ(std::string(got, length), expected) << n;
            }
        }
    }
}

// A writer process appends and wraps while a cursor follows: every record is
// seen once and in order, or counted as overwritten.
TEST(Cursor, FollowsAWriterThatWraps) {
    // A small log of records of several lines; a larger one of one-line
    // records with a long one now and then, where batches end at their
    // bounds and the next goes on from the last one's line.
    struct Shape {
        const char* name;
        uint32_t lines;
        size_t (*size)(uint32_t);
    };
    const Shape shapes[] = {
        {"small", 64, [](uint32_t i) { return size_t(4 + (i * 7) % 50); }},
        {"large", 3000, [](uint32_t i) { return i % 97 == 0 ? size_t(45) : size_t(8 + i % 11); }},
    };
    for (const Shape& shape : shapes) {
        for (const Backend& b : kBackends) {
            SCOPED_TRACE(std::string(shape.name) + " " + b.name);
            TempDir dir;
            const std::string path = dir.path("f.log");
            writeLog(path, kText, shape.lines, 20, 0, nullptr);
            constexpr uint32_t kRecords = 20000;
            const auto size = shape.size;
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                TrelLog* w = trel_create();
                trel_setAccessMode(w, b.mode);
                if (trel_open_file(w, path.c_str(), 1) != TREL_OK) _exit(2);
                for (uint32_t i = 0; i < kRecords; ++i) {
                    int r;
                    while ((r = trel_write_rec(w, recordText(i, size(i)).c_str())) == TREL_ERR_LOCK) {
                    }
                    if (r != TREL_OK) _exit(3);
                }
                _exit(0);
            }
            LogPtr log = openLog(path, b.mode);
            CursorPtr cursor(trel_cursor_create(log.get(), 0));
            uint32_t seen = 0, lost = 0, expect = 0;
            bool writerDone = false;
            int status = 0;
            while (expect < kRecords) {
                uint32_t rec;
                const char* text;
                size_t length;
                const int r = trel_cursor_next(cursor.get(), &rec, &text, &length);
                if (r == TREL_OK) {
                    ASSERT_EQ(rec, expect);
                    const std::string whole = recordText(rec, size(rec)) + "\n";
                    // The oldest record may have lost its first lines.
                    ASSERT_TRUE(whole.ends_with(std::string(text, length))) << rec << ": " << text;
                    ++seen;
                    ++expect;
                } else if (r == TREL_SOF) {
                    uint32_t oldest = 0;
                    ASSERT_EQ(trel_first_abs_rec(log.get(), &oldest), TREL_OK);
                    ASSERT_GT(int32_t(oldest - expect), 0);
                    lost += oldest - expect;
                    expect = oldest;
                    ASSERT_EQ(trel_cursor_seek(cursor.get(), expect), TREL_OK);
                } else if (r == TREL_EOF) {
                    if (writerDone) break;
                    writerDone = waitpid(child, &status, WNOHANG) == child;
                } else {
                    ASSERT_EQ(r, TREL_ERR_LOCK);
                }
            }
            if (!writerDone) {
                ASSERT_EQ(waitpid(child, &status, 0), child);
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(seen + lost, kRecords);
            EXPECT_GT(seen, 64u);
        }
    }
}

TEST(Cursor, NullArguments) {
    EXPECT_EQ(trel_cursor_create(nullptr, 0), nullptr);
    uint32_t rec;
    const char* text;
    size_t length;
    EXPECT_EQ(trel_cursor_next(nullptr, &rec, &text, &length), TREL_ERR_NULL);
    EXPECT_EQ(trel_cursor_seek(nullptr, 3), TREL_ERR_NULL);
    TrelCursorRecord batch[2];
    size_t count = 7;
    EXPECT_EQ(trel_cursor_next_batch(nullptr, batch, 2, &count), TREL_ERR_NULL);
    EXPECT_EQ(count, 0u);
    trel_cursor_destroy(nullptr);

    TempDir dir;
    const std::string path = dir.path("n.log");
    writeLog(path, kText, 10, 15, 3, [](uint32_t) { return size_t(5); });
    LogPtr log = openLog(path, TREL_ACCESS_MMAP);
    CursorPtr cursor(trel_cursor_create(log.get(), 0));
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(trel_cursor_next(cursor.get(), nullptr, &text, &length), TREL_ERR_NULL);
    EXPECT_EQ(trel_cursor_next(cursor.get(), &rec, nullptr, &length), TREL_ERR_NULL);
    EXPECT_EQ(trel_cursor_next(cursor.get(), &rec, &text, nullptr), TREL_ERR_NULL);
    EXPECT_EQ(trel_cursor_next_batch(cursor.get(), nullptr, 2, &count), TREL_ERR_NULL);
    EXPECT_EQ(trel_cursor_next_batch(cursor.get(), batch, 0, &count), TREL_ERR_NULL);
    EXPECT_EQ(trel_cursor_next_batch(cursor.get(), batch, 2, nullptr), TREL_ERR_NULL);
    // None of them moved it.
    ASSERT_EQ(trel_cursor_next(cursor.get(), &rec, &text, &length), TREL_OK);
    EXPECT_EQ(rec, 0u);

    // A handle with no file answers as a read does.
    LogPtr closed = newLog();
    CursorPtr idle(trel_cursor_create(closed.get(), 0));
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(trel_cursor_next(idle.get(), &rec, &text, &length), TREL_ERR_NOT_LOG);
}

// Threads: writers share one handle, readers follow with a cursor each on
// another shared handle (run under ThreadSanitizer with the thread tests).
TEST(StressThreadsCursor, CursorsFollowWritersOnSharedHandles) {
    TempDir dir;
    const std::string path = dir.path("t.log");
    writeLog(path, kText, 200, 30, 0, nullptr);
    LogPtr writeHandle = openLog(path, TREL_ACCESS_MMAP, 1);
    LogPtr readHandle = openLog(path, TREL_ACCESS_MMAP);
    constexpr int kWriters = 2, kReaders = 2;
    constexpr uint32_t kEach = 3000, kTotal = kWriters * kEach;
    std::atomic<int> writing{kWriters};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (uint32_t i = 0; i < kEach; ++i) {
                // Two-line records now and then, so some run over the end.
                const std::string text =
                    "w" + std::to_string(w) + "-" + std::to_string(i) + std::string(i % 7 == 0 ? 30 : 3, '.');
                int r;
                while ((r = trel_write_rec(writeHandle.get(), text.c_str())) == TREL_ERR_LOCK) {
                }
                if (r != TREL_OK) failed = true;
            }
            --writing;
        });
    std::vector<uint32_t> seen(kReaders, 0), lost(kReaders, 0);
    for (int k = 0; k < kReaders; ++k)
        threads.emplace_back([&, k] {
            CursorPtr cursor(trel_cursor_create(readHandle.get(), 0));
            uint32_t expect = 0;
            bool writersDone = false;
            int last[kWriters];
            std::fill(std::begin(last), std::end(last), -1);
            while (expect < kTotal && !failed) {
                uint32_t rec;
                const char* text;
                size_t length;
                const int r = trel_cursor_next(cursor.get(), &rec, &text, &length);
                if (r == TREL_OK) {
                    const std::string t(text, length);
                    // Whole records name their writer and sequence, rising.
                    int w = -1, i = -1;
                    if (rec != expect) failed = true;
                    if (std::sscanf(t.c_str(), "w%d-%d", &w, &i) == 2 && w >= 0 && w < kWriters) {
                        if (i <= last[w]) failed = true;
                        last[w] = i;
                    }
                    ++seen[k];
                    ++expect;
                } else if (r == TREL_SOF) {
                    uint32_t oldest = 0;
                    if (trel_first_abs_rec(readHandle.get(), &oldest) != TREL_OK || int32_t(oldest - expect) <= 0)
                        failed = true;
                    lost[k] += oldest - expect;
                    expect = oldest;
                    trel_cursor_seek(cursor.get(), expect);
                } else if (r == TREL_EOF) {
                    // Once the writers are done, the next end is the last.
                    if (writing == 0 && writersDone) break;
                    writersDone = writing == 0;
                } else if (r != TREL_ERR_LOCK) {
                    failed = true;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
    for (int k = 0; k < kReaders; ++k) {
        EXPECT_EQ(seen[k] + lost[k], kTotal) << "reader " << k;
        EXPECT_GT(seen[k], 200u) << "reader " << k;
    }
}
