// Appending records: the exact line images, the wrap, the refusals, and
// appending through a handle that others have overtaken.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::binaryLog;
using trel_test::emptyLine;
using trel_test::FixtureLine;
using trel_test::readAbs;
using trel_test::readFile;
using trel_test::TempDir;
using trel_test::writeFile;

namespace {

constexpr uint32_t kL = 37;  // 20 characters per line
const std::string kEmpty = "[              ]" + std::string(20, '.') + "\n";

std::string dots(size_t n) { return std::string(n, '.'); }

std::string textLine(const std::string& file, uint32_t i, uint32_t L = kL) { return file.substr(85 + i * L, L); }

std::string modeName(int mode) { return mode == TREL_ACCESS_FILE ? "stream" : "mmap"; }

// ---- Text line images ------------------------------------------------------

struct ImageCase {
    const char* name;
    const char* text;
    std::vector<std::string> lines;    // lines 0.. after the call; the rest stay empty
    std::vector<std::string> records;  // read back from record 0
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

const ImageCase kTextCases[] = {
    {"fiveChars", "abcde", {"[00000000 0006 ]abcde" + dots(15) + "\n"}, {"abcde\n"}},
    {"thirtyChars",
     "abcdefghijklmnopqrstuvwxyz0123",
     {"[00000000 001f ]abcdefghijklmnopqr \\\n", "[00000000 000d ]stuvwxyz0123" + dots(8) + "\n"},
     {"abcdefghijklmnopqrstuvwxyz0123\n"}},
    {"exactlyD", "ABCDEFGHIJKLMNOPQRST", {"[00000000 0015 ]ABCDEFGHIJKLMNOPQRST\n"}, {"ABCDEFGHIJKLMNOPQRST\n"}},
    {"Dplus1",
     "ABCDEFGHIJKLMNOPQRSTU",
     {"[00000000 0016 ]ABCDEFGHIJKLMNOPQR \\\n", "[00000000 0004 ]STU" + dots(17) + "\n"},
     {"ABCDEFGHIJKLMNOPQRSTU\n"}},
    {"twoRecords",
     "a\nb\n",
     {"[00000000 0002 ]a" + dots(19) + "\n", "[00000001 0002 ]b" + dots(19) + "\n"},
     {"a\n", "b\n"}},
    {"emptyText", "", {}, {}},
    {"newlineAlone", "\n", {}, {}},
    {"carriageReturn", "xy\r\n", {"[00000000 0004 ]xy\r" + dots(17) + "\n"}, {"xy\r\n"}},
    {"emptyLinesTakeNoNumber",
     "a\n\n\nb",
     {"[00000000 0002 ]a" + dots(19) + "\n", "[00000001 0002 ]b" + dots(19) + "\n"},
     {"a\n", "b\n"}},
    {"markLikeData", "x \\", {"[00000000 0004 ]x \\" + dots(17) + "\n"}, {"x \\\n"}},
};

class WriteText : public ::testing::TestWithParam<std::tuple<ImageCase, int>> {};

TEST_P(WriteText, LineImages) {
    const auto& [c, mode] = GetParam();
    TempDir dir;
    const std::string path = dir.path("log");
    TrelLog* log = trel_create();
    trel_setAccessMode(log, mode);
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 8, 20), TREL_OK);
    const std::string before = readFile(path);

    ASSERT_EQ(trel_write_rec(log, c.text), TREL_OK);
    std::string expected = before;
    for (size_t i = 0; i < c.lines.size(); ++i) {
        ASSERT_EQ(c.lines[i].size(), kL) << "bad case line " << i;
        expected.replace(85 + i * kL, kL, c.lines[i]);
    }
    const std::string after = readFile(path);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(textLine(after, i), textLine(expected, i)) << "line " << i;
    EXPECT_EQ(after, expected);
    EXPECT_EQ(log->iEmpty, c.lines.empty() ? 1 : 0);

    for (size_t n = 0; n < c.records.size(); ++n) {
        int r = -2;
        EXPECT_EQ(readAbs(log, uint32_t(n), &r), c.records[n]);
        EXPECT_EQ(r, TREL_OK);
    }
    uint32_t last = 0;
    if (c.records.empty()) {
        EXPECT_EQ(trel_last_abs_rec(log, &last), TREL_NO_LINES);
    } else {
        EXPECT_EQ(trel_last_abs_rec(log, &last), TREL_OK);
        EXPECT_EQ(last, c.records.size() - 1);
    }
    trel_destroy(log);
}

INSTANTIATE_TEST_SUITE_P(WriteTest, WriteText,
                         ::testing::Combine(::testing::ValuesIn(kTextCases),
                                            ::testing::Values(TREL_ACCESS_FILE, TREL_ACCESS_MMAP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    modeName(std::get<1>(info.param));
                         });

// ---- The wrap at N - 1 -----------------------------------------------------

class WriteWrap : public ::testing::TestWithParam<int> {};

TEST_P(WriteWrap, ContinuesAtLineZero) {
    TempDir dir;
    const std::string path = dir.path("log");
    TrelLog* log = trel_create();
    trel_setAccessMode(log, GetParam());
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 4, 20), TREL_OK);
    ASSERT_EQ(trel_write_rec(log, "r0\nr1\nr2\nr3"), TREL_OK);
    ASSERT_EQ(trel_write_rec(log, "r4"), TREL_OK);
    std::string f = readFile(path);
    EXPECT_EQ(textLine(f, 0), "[00000004 0003 ]r4" + dots(18) + "\n");
    EXPECT_EQ(textLine(f, 3), "[00000003 0003 ]r3" + dots(18) + "\n");
    EXPECT_EQ(log->iLastLine, 0u);
    uint32_t first = 0;
    ASSERT_EQ(trel_first_abs_rec(log, &first), TREL_OK);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(readAbs(log, 4), "r4\n");
    trel_destroy(log);
}

TEST_P(WriteWrap, TwoLineRecordStartingAtTheLastLine) {
    TempDir dir;
    const std::string path = dir.path("log");
    TrelLog* log = trel_create();
    trel_setAccessMode(log, GetParam());
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 4, 20), TREL_OK);
    ASSERT_EQ(trel_write_rec(log, "r0\nr1\nr2"), TREL_OK);
    const std::string rec = "abcdefghijklmnopqrstuvwxyz0123";
    ASSERT_EQ(trel_write_rec(log, rec.c_str()), TREL_OK);
    const std::string f = readFile(path);
    EXPECT_EQ(textLine(f, 3), "[00000003 001f ]abcdefghijklmnopqr \\\n");
    EXPECT_EQ(textLine(f, 0), "[00000003 000d ]stuvwxyz0123" + dots(8) + "\n");
    EXPECT_EQ(textLine(f, 1), "[00000001 0003 ]r1" + dots(18) + "\n");
    EXPECT_EQ(log->iLastLine, 0u);
    EXPECT_EQ(readAbs(log, 3), rec + "\n");
    uint32_t first = 0, last = 0;
    ASSERT_EQ(trel_first_abs_rec(log, &first), TREL_OK);
    ASSERT_EQ(trel_last_abs_rec(log, &last), TREL_OK);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 3u);
    trel_destroy(log);
}

INSTANTIATE_TEST_SUITE_P(WriteTest, WriteWrap, ::testing::Values(TREL_ACCESS_FILE, TREL_ACCESS_MMAP),
                         [](const auto& info) { return modeName(info.param); });

// ---- Binary line images ----------------------------------------------------

constexpr uint16_t kBinL = 29;  // D = 20, like the text log above

std::string binHeader(uint32_t rec, uint16_t len) {
    const unsigned char b[8] = {uint8_t(rec >> 24), uint8_t(rec >> 16), uint8_t(rec >> 8), uint8_t(rec),
                                uint8_t(len >> 8),  uint8_t(len),       0,                 0};
    return std::string(reinterpret_cast<const char*>(b), 8);
}

class WriteBinary : public ::testing::TestWithParam<int> {};

TEST_P(WriteBinary, LineImages) {
    TempDir dir;
    const std::string path = dir.path("bin");
    writeFile(path, binaryLog(kBinL, std::vector<FixtureLine>(6, emptyLine())));
    const std::string before = readFile(path);
    TrelLog* log = trel_create();
    trel_setAccessMode(log, GetParam());
    ASSERT_EQ(trel_open_file(log, path.c_str(), 1), TREL_OK);
    ASSERT_EQ(trel_write_rec(log, "abcde"), TREL_OK);
    ASSERT_EQ(trel_write_rec(log, "abcdefghijklmnopqrstuvwxyz0123\nABCDEFGHIJKLMNOPQRST"), TREL_OK);

    const std::string f = readFile(path);
    ASSERT_EQ(f.size(), before.size());
    EXPECT_EQ(f.substr(0, 12), before.substr(0, 12));
    auto line = [&](uint32_t i) { return f.substr(12 + i * kBinL, kBinL); };
    // Record number in 0-3, length 6 in 4-5, zero in 6-7, data, "\n", zeros.
    const std::string first = line(0);
    EXPECT_EQ(first.substr(0, 8), std::string("\0\0\0\0\0\x06\0\0", 8));
    EXPECT_EQ(first.substr(8, 5), "abcde");
    EXPECT_EQ(first[13], '\n');
    EXPECT_EQ(first.substr(14), std::string(15, '\0'));
    EXPECT_EQ(line(1), binHeader(1, 0x1f) + "abcdefghijklmnopqr \\\n");
    EXPECT_EQ(line(2), binHeader(1, 0x0d) + "stuvwxyz0123\n" + std::string(8, '\0'));
    EXPECT_EQ(line(3), binHeader(2, 0x15) + "ABCDEFGHIJKLMNOPQRST\n");
    EXPECT_EQ(f.substr(12 + 4 * kBinL), before.substr(12 + 4 * kBinL));

    EXPECT_EQ(readAbs(log, 0), "abcde\n");
    EXPECT_EQ(readAbs(log, 1), "abcdefghijklmnopqrstuvwxyz0123\n");
    EXPECT_EQ(readAbs(log, 2), "ABCDEFGHIJKLMNOPQRST\n");
    trel_destroy(log);
}

INSTANTIATE_TEST_SUITE_P(WriteTest, WriteBinary, ::testing::Values(TREL_ACCESS_FILE, TREL_ACCESS_MMAP),
                         [](const auto& info) { return modeName(info.param); });

// ---- Batches of many pages -------------------------------------------------

// A batch spanning many pages and the wrap, with a record longer than the
// map's run of lines, written by a fresh process through the map: the file
// is byte for byte what the stream back-end writes from the same calls, and
// another process reading through its own map gets every record back.
enum class Format { text, checksums, binary };

std::string formatName(Format f) {
    return f == Format::text ? "text" : f == Format::checksums ? "checksums" : "binary";
}

constexpr uint32_t kBatchLines = 2000;
constexpr uint16_t kBatchChars = 100;

void makeBatchLog(const std::string& path, Format f) {
    if (f == Format::binary) {
        writeFile(path, binaryLog(kBatchChars + 8, std::vector<FixtureLine>(kBatchLines, emptyLine())));
        return;
    }
    TrelLog* log = trel_create();
    ASSERT_EQ(trel_new_file_ex(log, path.c_str(), kBatchLines, kBatchChars,
                               f == Format::checksums ? TREL_CREATE_CHECKSUMS : 0),
              TREL_OK);
    trel_destroy(log);
}

// The calls, each a text of records; and every record in order.
std::vector<std::string> batchCalls(std::vector<std::string>* records) {
    std::vector<std::string> calls(3);
    auto add = [&](std::string& call, std::string r) {
        call += r + "\n";
        records->push_back(std::move(r));
    };
    for (uint32_t i = 0; i < 3000; ++i)  // about 4,500 lines: over twice round
        add(calls[0], "r" + std::to_string(i) + " " + std::string(i * 37 % 240, char('a' + i % 26)));
    add(calls[1], "before the long one");
    std::string longRecord;
    for (uint32_t i = 0; longRecord.size() < 60000; ++i) longRecord += std::to_string(i) + ",";
    add(calls[1], longRecord);
    for (uint32_t i = 0; i < 50; ++i) add(calls[1], "after " + std::to_string(i));
    add(calls[2], "one alone");
    for (auto& c : calls) c.pop_back();  // the last record of a call without its newline
    return calls;
}

// 0 when every call succeeds and counts each of its records as stored.
int appendCalls(const std::string& path, int mode, const std::vector<std::string>& calls) {
    TrelLog* log = trel_create();
    trel_setAccessMode(log, mode);
    int r = trel_open_file(log, path.c_str(), 1);
    for (const auto& text : calls) {
        if (r != TREL_OK) break;
        uint32_t stored = 0;
        r = trelWriteRecords(log, text.c_str(), &stored);
        const auto records = uint32_t(std::count(text.begin(), text.end(), '\n') + 1);
        if (r == TREL_OK && stored != records) r = 100;
    }
    trel_destroy(log);
    return r;
}

class WriteBatch : public ::testing::TestWithParam<Format> {};

TEST_P(WriteBatch, ManyPagesThroughTheMapAsTheStreamWritesThem) {
    TempDir dir;
    const std::string mapped = dir.path("mapped"), streamed = dir.path("streamed");
    makeBatchLog(mapped, GetParam());
    writeFile(streamed, readFile(mapped));  // one creation time for both
    std::vector<std::string> records;
    const std::vector<std::string> calls = batchCalls(&records);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(appendCalls(mapped, TREL_ACCESS_MMAP, calls) == TREL_OK ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(appendCalls(streamed, TREL_ACCESS_FILE, calls), TREL_OK);
    EXPECT_TRUE(readFile(mapped) == readFile(streamed)) << "the two back-ends wrote different files";

    TrelLog* reader = trel_create();
    trel_setAccessMode(reader, TREL_ACCESS_MMAP);
    ASSERT_EQ(trel_open_file(reader, mapped.c_str(), 0), TREL_OK);
    uint32_t first = 0, last = 0;
    ASSERT_EQ(trel_first_abs_rec(reader, &first), TREL_OK);
    ASSERT_EQ(trel_last_abs_rec(reader, &last), TREL_OK);
    EXPECT_EQ(last, records.size() - 1);
    EXPECT_GT(last - first, 50u);  // the long record and those after it at least
    for (uint32_t n = first; n <= last; ++n) {
        int r = TREL_OK;
        const std::string got = readAbs(reader, n, &r);
        const std::string want = records[n] + "\n";
        // The oldest may have lost its first lines to the wrap.
        if (n == first && got.size() < want.size()) {
            EXPECT_EQ(got, want.substr(want.size() - got.size())) << "record " << n;
            continue;
        }
        ASSERT_EQ(r, TREL_OK) << "record " << n;
        ASSERT_EQ(got, want) << "record " << n;
    }
    trel_destroy(reader);
}

INSTANTIATE_TEST_SUITE_P(WriteTest, WriteBatch, ::testing::Values(Format::text, Format::checksums, Format::binary),
                         [](const auto& info) { return formatName(info.param); });

// Another process cuts the file short in the middle of a mapped batch: the
// append fails as stale, and counts as stored only the records whose lines
// all went in before the cut, one line or two a record.
struct CutCase {
    const char* name;
    size_t recordBytes;  // D is 60: 1 or 2 lines a record
    uint32_t stored;
};

const CutCase kCutCases[] = {{"oneLineRecords", 40, 104}, {"twoLineRecords", 70, 52}};

class WriteBatchCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(WriteBatchCut, CountsOnlyRecordsPutWhole) {
    const CutCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("log");
    TrelLog* log = trel_create();
    trel_setAccessMode(log, TREL_ACCESS_MMAP);
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 400, 60), TREL_OK);  // L = 77
    ASSERT_EQ(log->iLineLength, 77u);
    ASSERT_EQ(trel_write_rec(log, "the newest before the cut"), TREL_OK);
    // The batch goes from line 1. Lines up to 104 end by 85 + 105 * 77 = 8170;
    // line 105 crosses the page at 8192.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(truncate(path.c_str(), 8192) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string text;
    for (uint32_t i = 0; i < 200; ++i) text += std::string(c.recordBytes, char('a' + i % 26)) + "\n";
    uint32_t stored = 0;
    errno = 0;
    EXPECT_EQ(trelWriteRecords(log, text.c_str(), &stored), TREL_ERR_ERRNO);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(log->iLastLine, 104u);
    trel_destroy(log);
}

INSTANTIATE_TEST_SUITE_P(WriteTest, WriteBatchCut, ::testing::ValuesIn(kCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals --------------------------------------------------------------

TEST(WriteTest, RefusedWithoutWriteAccess) {
    TempDir dir;
    const std::string path = dir.path("log");
    EXPECT_EQ(trel_write_rec(nullptr, "x"), TREL_ERR_NULL);

    TrelLog* log = trel_create();
    EXPECT_EQ(trel_write_rec(log, "x"), TREL_ERR_WRITE_PERM) << "never opened";
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 4, 20), TREL_OK);
    trel_close_file(log);
    EXPECT_EQ(trel_write_rec(log, "x"), TREL_ERR_WRITE_PERM) << "closed";
    const std::string before = readFile(path);
    ASSERT_EQ(trel_open_file(log, path.c_str(), 0), TREL_OK);
    EXPECT_EQ(trel_write_rec(log, "x"), TREL_ERR_WRITE_PERM) << "read-only";
    EXPECT_EQ(trel_write_rec(log, ""), TREL_ERR_WRITE_PERM);
    trel_destroy(log);
    EXPECT_EQ(readFile(path), before);
}

// The times are touched through the descriptor even when nothing is written,
// and never on a network file system (no lock there either).
TEST(WriteTest, TouchesTimesOnlyOnLocalFiles) {
    for (const char* fsType : {static_cast<const char*>(nullptr), "nfs"}) {
        SCOPED_TRACE(fsType ? fsType : "local");
        TempDir dir;
        const std::string path = dir.path("log");
        TrelLog* log = trel_create();
        ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 4, 20), TREL_OK);
        trel_close_file(log);
        const struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
        ASSERT_EQ(utimes(path.c_str(), old), 0);
        trelSetFsTypeNameOverride(fsType);
        const int opened = trel_open_file(log, path.c_str(), 1);
        trelSetFsTypeNameOverride(nullptr);
        ASSERT_EQ(opened, TREL_OK);
        EXPECT_EQ(log->iLocal, fsType ? 0 : 1);
        ASSERT_EQ(trel_write_rec(log, ""), TREL_OK);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (fsType) {
            EXPECT_EQ(st.st_mtime, 1000000);
        } else {
            EXPECT_GE(st.st_mtime, time(nullptr) - 60);
        }
        trel_destroy(log);
    }
}

struct LongCase {
    const char* name;
    uint16_t chars;
    uint32_t lines;
    std::string text;
    int result;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

std::string shortLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "abc\n";
    return out;
}

const LongCase kLongCases[] = {
    {"over65534Bytes", 1000, 100, "ok\n" + std::string(65535, 'x'), TREL_ERR_LINE_TOO_LONG},
    {"exactly65534Bytes", 1000, 100, std::string(65534, 'x'), TREL_OK},
    {"noDataRoom", 0, 4, "\na", TREL_ERR_LINE_TOO_LONG},
    {"noDataRoomEmptyOnly", 0, 4, "\n\n", TREL_OK},
    {"overDBelow3", 2, 4, "ab\nabc", TREL_ERR_LINE_TOO_LONG},
    {"exactlyDBelow3", 2, 4, "ab\nc", TREL_OK},
    {"needsNLines", 20, 4, "ok\n" + std::string(57, 'y') + "\nlater", TREL_ERR_LINE_TOO_LONG},
    {"needsNMinus1Lines", 20, 4, std::string(56, 'y'), TREL_OK},
    // Texts longer than the longest record are checked a window at a time:
    // lines of the longest length at the window's edges, among short ones,
    // and one byte over at the start, in the middle and at the end.
    {"longestAmidShortLines", 100, 4000, shortLines(1000) + std::string(65534, 'x') + "\n" + shortLines(1000), TREL_OK},
    {"overLongestAmidShortLines", 100, 4000, shortLines(1000) + std::string(65535, 'x') + "\n" + shortLines(1000),
     TREL_ERR_LINE_TOO_LONG},
    {"overLongestFirst", 100, 4000, std::string(65535, 'x') + "\n" + shortLines(1000), TREL_ERR_LINE_TOO_LONG},
    {"overLongestLastWithoutNewline", 100, 4000, shortLines(3000) + std::string(65535, 'x'), TREL_ERR_LINE_TOO_LONG},
    {"longestBackToBack", 100, 4000,
     std::string(65534, 'x') + "\n" + std::string(65534, 'y') + "\n" + std::string(65534, 'z'), TREL_OK},
    {"overLongestBetweenLongest", 100, 4000,
     std::string(65534, 'x') + "\n" + std::string(65535, 'y') + "\n" + std::string(65534, 'z'), TREL_ERR_LINE_TOO_LONG},
};

class WriteLong : public ::testing::TestWithParam<LongCase> {};

TEST_P(WriteLong, WholeTextCheckedFirst) {
    const LongCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("log");
    TrelLog* log = trel_create();
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), c.lines, c.chars), TREL_OK);
    const std::string before = readFile(path);
    EXPECT_EQ(trel_write_rec(log, c.text.c_str()), c.result);
    if (c.result != TREL_OK) {
        EXPECT_EQ(readFile(path), before) << "a refused call writes nothing";
        EXPECT_EQ(log->iEmpty, 1);
        // The log takes the next text as if nothing had happened.
        ASSERT_EQ(trel_write_rec(log, ""), TREL_OK);
        ASSERT_EQ(trel_write_rec(log, c.chars >= 1 ? "z" : ""), TREL_OK);
        if (c.chars >= 1) {
            EXPECT_EQ(readAbs(log, 0), "z\n");
        }
    } else {
        // Every non-empty line came back whole, numbered from 0.
        uint32_t n = 0;
        for (const char* p = c.text.c_str(); p != nullptr;) {
            const char* start = p;
            const size_t len = trelLineSpan(p, &p);
            if (len == 0) continue;
            EXPECT_EQ(readAbs(log, n++), std::string(start, len) + "\n");
        }
        uint32_t last = 0;
        const int r = trel_last_abs_rec(log, &last);
        if (n == 0) {
            EXPECT_EQ(r, TREL_NO_LINES);
        } else {
            EXPECT_EQ(last, n - 1);
        }
    }
    trel_destroy(log);
}

INSTANTIATE_TEST_SUITE_P(WriteTest, WriteLong, ::testing::ValuesIn(kLongCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A handle that others have overtaken ----------------------------------

struct StaleCase {
    const char* name;
    bool aCreates;     // A creates the log; otherwise A opens it empty
    bool bInProcess;   // B is another handle here; otherwise a child process
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.name; }

const StaleCase kStaleCases[] = {
    {"createdSameProcess", true, true},
    {"createdOtherProcess", true, false},
    {"openedSameProcess", false, true},
    {"openedOtherProcess", false, false},
};

void appendAsB(const std::string& path, const char* text, bool inProcess, int mode) {
    auto run = [&]() -> int {
        TrelLog* b = trel_create();
        trel_setAccessMode(b, mode);
        int r = trel_open_file(b, path.c_str(), 1);
        if (r == TREL_OK) r = trel_write_rec(b, text);
        trel_destroy(b);
        return r;
    };
    if (inProcess) {
        ASSERT_EQ(run(), TREL_OK);
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(run() == TREL_OK ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class WriteStale : public ::testing::TestWithParam<std::tuple<StaleCase, int>> {};

TEST_P(WriteStale, AppendsAfterRecordsWrittenElsewhere) {
    const auto& [c, mode] = GetParam();
    TempDir dir;
    const std::string path = dir.path("log");
    TrelLog* a = trel_create();
    trel_setAccessMode(a, mode);
    if (c.aCreates) {
        ASSERT_EQ(trel_new_file_nl(a, path.c_str(), 8, 20), TREL_OK);
    } else {
        TrelLog* maker = trel_create();
        ASSERT_EQ(trel_new_file_nl(maker, path.c_str(), 8, 20), TREL_OK);
        trel_destroy(maker);
        ASSERT_EQ(trel_open_file(a, path.c_str(), 1), TREL_OK);
        ASSERT_EQ(a->iEmpty, 1);
    }
    appendAsB(path, "b0\nb1\nb2", c.bInProcess, mode);
    ASSERT_EQ(trel_write_rec(a, "a3"), TREL_OK);
    // And once more with a cached newest record that others overtook.
    appendAsB(path, "b4", c.bInProcess, mode);
    ASSERT_EQ(trel_write_rec(a, "a5"), TREL_OK);

    const std::string f = readFile(path);
    const char* expected[] = {"b0", "b1", "b2", "a3", "b4", "a5"};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(textLine(f, i), "[0000000" + std::to_string(i) + " 0003 ]" + expected[i] + dots(18) + "\n")
            << "line " << i;
        EXPECT_EQ(readAbs(a, i), std::string(expected[i]) + "\n");
    }
    EXPECT_EQ(textLine(f, 6), kEmpty);
    trel_destroy(a);
}

INSTANTIATE_TEST_SUITE_P(WriteTest, WriteStale,
                         ::testing::Combine(::testing::ValuesIn(kStaleCases),
                                            ::testing::Values(TREL_ACCESS_FILE, TREL_ACCESS_MMAP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    modeName(std::get<1>(info.param));
                         });

}  // namespace
