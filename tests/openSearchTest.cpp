// Opening bisects for both ends: on every log the library writes it must
// leave exactly the caches that the linear walks leave.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trelInternal.h"

using namespace trel_test;

namespace {

struct Caches {
    uint32_t firstLine, firstRec, lastLine, recBase;
    int empty, checked;
    bool operator==(const Caches&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Caches& c) {
    return os << "first " << c.firstRec << " at " << c.firstLine << ", last line " << c.lastLine << ", base "
              << c.recBase << ", empty " << c.empty << ", checked " << c.checked;
}

Caches caches(const TrelLog* log) {
    return {log->iFirstLine, log->iFirstRec, log->iLastLine, log->iRecBase, log->iEmpty, log->iFirstChecked};
}

// What opening leaves when the oldest-record search walks from line 0, as it
// does when it cannot bisect: the searches of an open, from a cache that
// does not hold.
Caches walked(TrelLog* log) {
    TrelLineHeader h{};
    const bool written = trelGetRecHeader(log, 0, &h) == TREL_OK;
    log->iFirstLine = 0;
    log->iLastLine = 0;
    log->iEmpty = 1;
    log->iFirstChecked = 0;
    log->iFirstRec = written ? h.iRecNum + 1 : 0;  // not line 0's number: no bisection
    uint32_t ignored;
    trel_first_abs_rec(log, &ignored);
    trel_last_abs_rec(log, &ignored);
    trel_reset_recs(log);
    return caches(log);
}

std::string text(std::mt19937& rng, size_t maxBytes) {
    return std::string(1 + rng() % maxBytes, char('a' + rng() % 26));
}

}  // namespace

// Logs written through the library, of both variants, empty, partly full,
// full and wrapped with the break anywhere, records over the end of the file.
TEST(OpenSearch, BisectionLeavesTheCachesOfTheWalk) {
    std::mt19937 rng(1312);
    TempDir dir;
    const std::string path = dir.path("o.log");
    struct Shape {
        uint32_t lines;
        uint16_t chars;
        size_t maxBytes;  // record sizes 1 to this
    };
    // 700+ lines of 200 characters leave room for records over the end;
    // 12,000 lines of 80 make a file above kProbeByReadBytes, whose open
    // searches by pread.
    const Shape shapes[] = {{16, 15, 10},    {17, 15, 40},    {100, 15, 40},
                            {1000, 40, 150}, {800, 200, 500}, {12000, 80, 150}};
    int bisected = 0;
    for (int round = 0; round < 60; ++round) {
        const Shape& s = shapes[round % std::size(shapes)];
        const bool textLog = round % 2 == 0;
        if (textLog) {
            LogPtr maker = newLog();
            ASSERT_EQ(trel_new_file_nl(maker.get(), path.c_str(), s.lines, s.chars), TREL_OK);
        } else {
            writeFile(path, binaryLog(uint16_t(s.chars + 9), std::vector<FixtureLine>(s.lines, emptyLine())));
        }
        // Up to three times round the file; a round in seven stops exactly
        // at the end of the file or just short of it.
        const uint32_t target = uint32_t(rng() % (3 * s.lines));
        {
            LogPtr writer = newLog();
            ASSERT_EQ(trel_open_file(writer.get(), path.c_str(), 1), TREL_OK);
            uint32_t prevLast = s.lines - 1;  // the first record goes to line 0
            for (uint64_t written = 0; written < target;) {
                ASSERT_EQ(trel_write_rec(writer.get(), text(rng, s.maxBytes).c_str()), TREL_OK);
                written += (writer->iLastLine + s.lines - prevLast) % s.lines;
                prevLast = writer->iLastLine;
                if (round % 7 == 1 && prevLast == s.lines - 1) break;
            }
        }
        for (int mode : {TREL_ACCESS_MMAP, TREL_ACCESS_FILE}) {
            SCOPED_TRACE(testing::Message() << "round " << round << (textLog ? " text" : " binary")
                                            << (mode == TREL_ACCESS_MMAP ? " map" : " stream"));
            LogPtr log = newLog();
            trel_setAccessMode(log.get(), mode);
            ASSERT_EQ(trel_open_file(log.get(), path.c_str(), 0), TREL_OK);
            const Caches opened = caches(log.get());
            uint32_t a, b, c;
            if (trelBisectEnds(log.get(), &a, &b, &c)) ++bisected;
            EXPECT_EQ(opened, walked(log.get()));
        }
    }
    EXPECT_GT(bisected, 80) << "the table hardly reaches the bisection";
}

// Numbering past 2^32, with the break at every line of the file.
TEST(OpenSearch, BisectionAcrossTheNumberingWrap) {
    constexpr uint32_t N = 40;
    TempDir dir;
    const std::string path = dir.path("w.log");
    for (bool textLog : {true, false}) {
        for (uint32_t b = 0; b < N; ++b) {
            SCOPED_TRACE(testing::Message() << (textLog ? "text" : "binary") << " break at " << b);
            // Line i holds number 0xffffffec + (i - b) mod N: records before
            // and after 2^32 on either side of the break.
            std::vector<FixtureLine> lines;
            for (uint32_t i = 0; i < N; ++i) lines.push_back(lastLine(0xffffffecu + (i + N - b) % N, "x"));
            writeFile(path, variantLog(textLog, 15, lines));
            LogPtr log = newLog();
            ASSERT_EQ(trel_open_file(log.get(), path.c_str(), 0), TREL_OK);
            const Caches opened = caches(log.get());
            EXPECT_EQ(opened.firstLine, b);
            EXPECT_EQ(opened.firstRec, 0xffffffecu);
            EXPECT_EQ(opened.lastLine, (b + N - 1) % N);
            uint32_t x, y, z;
            EXPECT_TRUE(trelBisectEnds(log.get(), &x, &y, &z));
            EXPECT_EQ(opened, walked(log.get()));
        }
    }
}

// A damaged log with several breaks: whichever ends opening settles on,
// reads and the cursor answer within the log and never fail otherwise.
TEST(OpenSearch, SeveralBreaksStaySafe) {
    std::vector<FixtureLine> lines;
    for (uint32_t i = 0; i < 64; ++i) lines.push_back(lastLine(i < 20 ? 100 + i : i < 40 ? 10 + i : 500 + i, "y"));
    TempDir dir;
    const std::string path = dir.path("d.log");
    writeFile(path, variantLog(true, 15, lines));
    LogPtr log = newLog();
    ASSERT_EQ(trel_open_file(log.get(), path.c_str(), 0), TREL_OK);
    uint32_t first = 0, last = 0;
    ASSERT_EQ(trel_first_abs_rec(log.get(), &first), TREL_OK);
    ASSERT_EQ(trel_last_abs_rec(log.get(), &last), TREL_OK);
    TrelCursor* cursor = trel_cursor_create(log.get(), first);
    for (uint32_t n = first - 1; n != last + 2; ++n) {
        char* out = nullptr;
        const int r = trel_read_abs_rec(log.get(), n, &out);
        EXPECT_TRUE(r == TREL_OK || r == TREL_EOF || r == TREL_SOF) << n << ": " << r;
        std::free(out);
    }
    uint32_t rec;
    const char* t;
    size_t length;
    int r;
    int records = 0;
    while ((r = trel_cursor_next(cursor, &rec, &t, &length)) == TREL_OK) ++records;
    EXPECT_TRUE(r == TREL_EOF || r == TREL_SOF) << r;
    EXPECT_GT(records, 0);
    trel_cursor_destroy(cursor);
}
