// The layout codec: hexadecimal fields, line positions, file headers and
// line headers of both variants.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::emptyLine;
using trel_test::lastLine;
using trel_test::TempDir;
using trel_test::writeFile;

namespace {

// A handle with just the geometry that positions need.
TrelLog geometry(int textFormat, uint16_t L, uint32_t N) {
    // This handle lives on the stack and has no file. Tests that open a back-end on it close that
    // back-end themselves and do not call trel_destroy.
    TrelLog log{};
    trelInit(&log);
    log.iTextFormat = textFormat;
    log.iLineLength = L;
    log.iNumLines = N;
    return log;
}

// The starting values are ones that the decoder should not give, so a field it leaves untouched
// shows up. A result of -100 means that the file could not even be opened.
struct HeaderResult {
    int result = -100;
    TrelHeader header{0xdead, 0xdead, 0xdead, -1};
};

// Through the descriptor, as opening reads it: the first bytes of the file.
HeaderResult decodeHeader(const TempDir& dir, const std::string& bytes) {
    const std::string path = dir.path("header");
    writeFile(path, bytes);
    TrelLog log = geometry(0, 0, 0);
    log.iFd = open(path.c_str(), O_RDONLY);
    HeaderResult r;
    if (log.iFd < 0) return r;
    r.result = trelGetHeader(&log, &r.header);
    close(log.iFd);
    // The same bytes go to the decoder straight from memory and must give the same code as the
    // read through the descriptor.
    HeaderResult pure;
    pure.result = trelDecodeHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &pure.header);
    EXPECT_EQ(pure.result, r.result) << "the codec and the read disagree";
    return r;
}

}  // namespace

TEST(Layout, HexEncodingWritesTheLowBytesAndATerminator) {
    // The count is in bytes, two digits each, and higher bytes are dropped: 0x1234 in 1 byte gives
    // "34". A buffer needs 2 * bytes + 1 characters, at most 9 here.
    const struct {
        uint32_t value;
        int bytes;
        const char* digits;
    } cases[] = {
        {0x1a, 2, "001a"},       {0x1234, 1, "34"},         {0, 4, "00000000"},
        {0xdeadbeef, 4, "deadbeef"}, {0x12345678, 2, "5678"}, {0xffffffff, 4, "ffffffff"},
    };
    for (const auto& c : cases) {
        char buf[12];
        // The filler makes a stray write visible: for 4 bytes the terminator is at index 8, and
        // index 9 must still be '@'.
        std::memset(buf, '@', sizeof buf);
        trelULToHexStr(c.value, buf, c.bytes);
        EXPECT_STREQ(buf, c.digits);
        EXPECT_EQ(buf[2 * c.bytes + 1], '@') << "wrote past the terminator";
    }
}

// Each character shifts the value by 16 and adds its own, and overflow drops the top. In
// "100000001" the leading 1 is worth 16 to the 8th and vanishes, leaving 1. ':' follows '9' and
// counts as 10, so "9:" is 9 * 16 + 10 = 0x9a. An empty string gives 0.
TEST(Layout, HexDecodingAcceptsBothCasesAndWrapsModulo32Bits) {
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"00ff", 255},          {"00FF", 255},    {"ffffffff", 4294967295u}, {"", 0},
        {"DeadBeef", 0xdeadbeef}, {"100000001", 1}, {"7", 7},
        // Bytes that are not digits still count by the same rule.
        {"g", 16}, {"9:", 0x9a},
    };
    for (const auto& c : cases) EXPECT_EQ(trelHexStrToUL(c.text), c.value) << '"' << c.text << '"';
}

TEST(Layout, HexRoundTrip) {
    for (uint32_t v : {0u, 1u, 0x10u, 0xabcdu, 0x80000000u, 0xfedcba98u}) {
        char buf[9];
        trelULToHexStr(v, buf, 4);
        EXPECT_EQ(trelHexStrToUL(buf), v);
    }
}

TEST(Layout, ReplaceCharsTouchesOnlyTheCountedBytes) {
    // The count is a number of bytes looked at, not of replacements: 3 covers "a b" and changes
    // one space. Zero and negative counts change nothing.
    const struct {
        char from, to;
        int count;
        const char* after;
    } cases[] = {
        {' ', ' ', 7, "a b c d"}, {' ', '_', 0, "a b c d"}, {' ', '_', -1, "a b c d"},
        {' ', '_', 3, "a_b c d"}, {' ', '_', 7, "a_b_c_d"}, {'x', '_', 7, "a b c d"},
    };
    for (const auto& c : cases) {
        char buf[] = "a b c d";
        trelReplaceChars(buf, c.from, c.to, c.count);
        EXPECT_STREQ(buf, c.after) << "count " << c.count;
    }
    char fields[] = "00ff 12";
    // Turning spaces into terminators splits the fields in place, so the decoder stops at the end
    // of each one. The second field starts at offset 5, after "00ff" and its terminator.
    trelReplaceChars(fields, ' ', '\0', 7);
    EXPECT_EQ(trelHexStrToUL(fields), 0xffu);
    EXPECT_EQ(trelHexStrToUL(fields + 5), 0x12u);
}

TEST(Layout, LinePositionsWrapAtTheLineCount) {
    const struct {
        int text;
        uint16_t L;
        uint32_t N, line, pos;
    } cases[] = {
        {1, 100, 4, 0, 85},   {1, 100, 4, 3, 385},   {1, 100, 4, 4, 85},
        {1, 100, 4, 5, 185},  {1, 100, 4, 0xffffffff, 385},
        {0, 100, 4, 0, 12},   {0, 100, 4, 4, 12},    {0, 100, 4, 6, 212},
        {0, 20, 1, 7, 12},    {1, 65535, 65537, 65536, 85u + 65536u * 65535u},
    };
    for (const auto& c : cases) {
        const TrelLog log = geometry(c.text, c.L, c.N);
        EXPECT_EQ(trelAbsLineToPos(&log, c.line), c.pos)
            << (c.text ? "text" : "binary") << " L " << c.L << " N " << c.N << " line " << c.line;
    }
}

// Headers of both variants: text in either case, binary big-endian with its
// reserved bytes ignored and no creation time.
TEST(Layout, HeadersOfBothVariantsDecode) {
    TempDir dir;
    const std::string lower = trel_test::textLog(0xab, {emptyLine(), emptyLine()}, 0x5fabcdef);
    std::string upper = lower;
    // Only the fields after the first word change case. "#!TREL" itself is not accepted as a log.
    for (int i = 6; i < 30; ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
    // Without hexadecimal letters in the fields the two headers would be equal and the upper-case
    // row would test nothing.
    ASSERT_NE(upper, lower);
    std::string binary = trel_test::binaryLog(0x0102, {emptyLine(), emptyLine()});
    binary[10] = '\xff';
    binary[11] = '\x7f';
    // The file size covers the header and two lines: 85 + 2 * 171 = 427 for text, 12 + 2 * 258 =
    // 528 for binary. The binary length 0x0102 has two different bytes, so reading it in the wrong
    // order would give 0x0201.
    const struct {
        const char* name;
        std::string bytes;
        TrelHeader want;
    } cases[] = {
        {"text", lower, {85u + 2 * 0xab, 0xab, 0x5fabcdef, 1}},
        {"text in upper case", upper, {85u + 2 * 0xab, 0xab, 0x5fabcdef, 1}},
        {"binary", binary, {12u + 2 * 0x0102, 0x0102, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderResult r = decodeHeader(dir, c.bytes);
        EXPECT_EQ(r.result, TREL_OK);
        EXPECT_EQ(r.header.iFileSize, c.want.iFileSize);
        EXPECT_EQ(r.header.iLineLength, c.want.iLineLength);
        EXPECT_EQ(r.header.iCreateTime, c.want.iCreateTime);
        EXPECT_EQ(r.header.iTextFormat, c.want.iTextFormat);
    }
}

TEST(Layout, AnyOtherFirstWordIsNotALog) {
    TempDir dir;
    // Everything after the altered start comes from a valid log in most rows, so the first bytes
    // alone must decide. An empty file gives the same code as a wrong word, not a read error.
    const std::string good = trel_test::textLog(100, {emptyLine(), emptyLine()});
    const struct {
        const char* why;
        std::string bytes;
    } cases[] = {
        {"#!trelX", "#!trelX" + good.substr(7)},
        {"#!trel.", "#!trel." + good.substr(7)},
        {"#!tre", "#!tre " + good.substr(6)},
        {"#!TREL", "#!TREL" + good.substr(6)},
        {"other word", "hello world, this is not a log at all"},
        {"magic one byte off", std::string("\x18\x67\x53\x08", 4) + good.substr(4)},
        {"empty file", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeHeader(dir, c.bytes).result, TREL_ERR_NOT_LOG) << c.why;
}

// A read that fails has its own code, apart from one that succeeds and finds no log. Opening a
// directory read-only works, so the failure comes from the read itself.
TEST(Layout, UnreadableHeaderIsAReadPermissionError) {
    TempDir dir;
    TrelLog log = geometry(0, 0, 0);
    log.iFd = open(dir.dir().c_str(), O_RDONLY);  // read(2) on a directory fails
    ASSERT_GE(log.iFd, 0);
    TrelHeader h;
    EXPECT_EQ(trelGetHeader(&log, &h), TREL_ERR_READ_PERM);
    close(log.iFd);
}

// The encoder's bytes for record 0 holding 5 bytes, and the decoder reading
// them back next to a line never written.
TEST(Layout, LineHeadersOfAWrittenAndAnEmptyTextLine) {
    TempDir dir;
    const std::string path = dir.path("rec.log");
    TrelLog* log = trel_create();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), 3, 40), TREL_OK);
    ASSERT_EQ(trel_write_rec(log, "hello"), TREL_OK);
    const std::string bytes = trel_test::readFile(path);
    ASSERT_GE(bytes.size(), 85u + 21);
    // A text line header takes 16 bytes: a bracket, eight digits of record number, a space, four
    // digits of length, a space and a bracket. The length is 6 for "hello" because it counts the
    // newline that ends the record.
    EXPECT_EQ(bytes.substr(85, 21), "[00000000 0006 ]hello");

    TrelLineHeader h{0xdead, 0xdead};
    EXPECT_EQ(trelGetRecHeader(log, 0, &h), TREL_OK);
    EXPECT_EQ(h.iRecNum, 0u);
    EXPECT_EQ(h.iLength, 6);
    // Refilled before each call, so the zeros after TREL_NO_LINES are known to be written by the
    // decoder and not left from before.
    h = {0xdead, 0xdead};
    EXPECT_EQ(trelGetRecHeader(log, 1, &h), TREL_NO_LINES);
    EXPECT_EQ(h.iRecNum, 0u);
    EXPECT_EQ(h.iLength, 0);
    h = {0xdead, 0xdead};
    EXPECT_EQ(trelGetRecHeader(log, 3, &h), TREL_OK) << "line 3 is line 0 again";
    EXPECT_EQ(h.iLength, 6);
    trel_destroy(log);
}

TEST(Layout, LineHeadersOfBothVariantsThroughBothBackEnds) {
    TempDir dir;
    using trel_test::contLine;
    const struct {
        const char* name;
        int text;
        uint16_t L;
        std::string bytes;
    } files[] = {
        {"text", 1, 40, trel_test::textLog(40, {lastLine(0xABCDEF01, "x"), emptyLine(), contLine(7, 0x1234, "y")})},
        {"binary", 0, 40, trel_test::binaryLog(40, {lastLine(0xabcdef01, "x"), emptyLine(), contLine(7, 0x1234, "y")})},
    };
    for (const auto& f : files) {
        // Binary reserved bytes 6-7 of every written line hold junk: ignored.
        std::string bytes = f.bytes;
        if (!f.text)
            for (uint32_t line : {0u, 2u}) bytes[12 + line * f.L + 6] = bytes[12 + line * f.L + 7] = '\x55';
        const std::string path = dir.path(f.name);
        writeFile(path, bytes);
        for (int access : {TREL_ACCESS_FILE, TREL_ACCESS_MMAP}) {
            SCOPED_TRACE(testing::Message() << f.name << (access == TREL_ACCESS_FILE ? " stream" : " mmap"));
            // No file header is read here, so the format, the line length and the 3 lines are
            // given by hand and must match the bytes just written.
            TrelLog log = geometry(f.text, f.L, 3);
            const int fd = open(path.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(access == TREL_ACCESS_FILE ? fileOpen(&log.delegator, fd, 0)
                                                 : mmapOpen(&log.delegator, fd, 0, bytes.size()),
                      0);
            const struct {
                uint32_t line;
                int result;
                uint32_t rec;
                uint16_t length;
            } cases[] = {{0, TREL_OK, 0xabcdef01, 2}, {1, TREL_NO_LINES, 0, 0}, {2, TREL_OK, 7, 0x1234}};
            for (const auto& c : cases) {
                TrelLineHeader h{1, 1};
                EXPECT_EQ(trelGetRecHeader(&log, c.line, &h), c.result) << "line " << c.line;
                EXPECT_EQ(h.iRecNum, c.rec) << "line " << c.line;
                EXPECT_EQ(h.iLength, c.length) << "line " << c.line;
            }
            log.delegator.fnClose(&log.delegator);
            // The stream back-end takes the descriptor over and closes it, while the map leaves it
            // to the opener. Closing it here for both would close the stream's number twice.
            if (access == TREL_ACCESS_MMAP) close(fd);
        }
    }
}

// The stream reports a line header it cannot read whole. A binary header is
// 8 bytes, so the last line of a file with L < 16 is still readable.
TEST(Layout, LineHeaderReadsStopAtTheFileEnd) {
    TempDir dir;
    const struct {
        const char* name;
        int text;
        uint16_t L;
        std::string bytes;
        int lastLineResult;
    } cases[] = {
        {"binary L 10", 0, 10, trel_test::binaryLog(10, {lastLine(1, "a"), lastLine(2, "b")}), TREL_OK},
        {"text cut short", 1, 40,
         trel_test::textLog(40, {lastLine(1, "a"), lastLine(2, "b")}).substr(0, 85 + 40 + 10), TREL_ERR_ERRNO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("short");
        writeFile(path, c.bytes);
        TrelLog log = geometry(c.text, c.L, 2);
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fileOpen(&log.delegator, fd, 0), 0);
        TrelLineHeader h{};
        EXPECT_EQ(trelGetRecHeader(&log, 0, &h), TREL_OK);
        EXPECT_EQ(h.iRecNum, 1u);
        EXPECT_EQ(trelGetRecHeader(&log, 1, &h), c.lastLineResult);
        // The record number counts only after a success, so it is not looked at when the header
        // was cut short.
        if (c.lastLineResult == TREL_OK) {
            EXPECT_EQ(h.iRecNum, 2u);
        }
        log.delegator.fnClose(&log.delegator);
    }
}

// The header encoder's bytes decode back to its fields; "#!trel" ended by a
// NUL instead of a space, with a short length field, is still a text header.
TEST(Layout, HeaderEncoderAndDecoderAgree) {
    char bytes[kTextHeaderBytes];
    trelEncodeHeader(bytes, 0xc8, 0x14, 0x5fabcdef);
    // The fields fill the first 30 bytes. The last byte of the header is a space and no terminator
    // follows, so the buffer has to be handled by its length and not as a C string.
    EXPECT_EQ(std::string(bytes, 30), "#!trel 000000c8 0014 5fabcdef ");
    EXPECT_EQ(bytes[kTextHeaderBytes - 1], ' ');
    TrelHeader h{};
    ASSERT_EQ(trelDecodeHeader(reinterpret_cast<const unsigned char*>(bytes), sizeof bytes, &h), TREL_OK);
    EXPECT_EQ(h.iFileSize, 0xc8u);
    EXPECT_EQ(h.iLineLength, 0x14);
    EXPECT_EQ(h.iCreateTime, 0x5fabcdefu);
    EXPECT_EQ(h.iTextFormat, 1);

    // The literal is split because digits right after \0 would be read as part of the octal
    // escape. The length 20 is given since the string would otherwise end at the NUL. The length
    // field has just two digits, and the space after them ends it.
    const std::string loose("#!trel\0" "000000c8 14 1", 20);
    ASSERT_EQ(trelDecodeHeader(reinterpret_cast<const unsigned char*>(loose.data()), loose.size(), &h), TREL_OK);
    EXPECT_EQ(h.iFileSize, 0xc8u);
    EXPECT_EQ(h.iLineLength, 0x14);
}

// The longest record the codec names is what an append accepts, and one
// byte more is refused, over geometries with and without continued lines.
TEST(Layout, LongestRecordIsWhatAppendsAccept) {
    TempDir dir;
    // A record can use all lines but one; its first line holds all the characters and each further
    // one 2 fewer. Three lines of 10 give 10 + 8 = 18, and ten lines of 3 give 3 + 8 * 1 = 11.
    // Lines of 1 have no room to continue. For 4000 lines of 40 the sum would be 151964, but the
    // four-digit length field ends at 65535 and also counts the newline, so 65534 is the limit.
    const struct {
        uint32_t lines;
        uint16_t chars;
        uint32_t longest;
    } cases[] = {{2, 10, 10}, {3, 10, 18}, {10, 3, 11}, {5, 1, 1}, {2, 0, 0}, {4000, 40, 65534}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines of " << c.chars);
        EXPECT_EQ(trelLongestRecord(c.chars, c.lines), c.longest);
        const std::string path = dir.path("longest.log");
        trel_test::LogPtr log = trel_test::newLog();
        ASSERT_EQ(trel_new_file_nl(log.get(), path.c_str(), c.lines, c.chars), TREL_OK);
        // With lines of 0 characters the longest record is empty, so only the refusal of a single
        // byte is checked.
        if (c.longest > 0) {
            EXPECT_EQ(trel_write_rec(log.get(), std::string(c.longest, 'x').c_str()), TREL_OK);
        }
        EXPECT_EQ(trel_write_rec(log.get(), std::string(c.longest + 1, 'y').c_str()), TREL_ERR_LINE_TOO_LONG);
    }
}
