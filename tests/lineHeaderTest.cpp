// The codec's inline line-header readers against its general decoder: the
// same fields for every header, written or damaged, and the same verdict on
// a header's form as a writer leaves it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "trelInternal.h"

namespace {

// One header and the verdicts expected of it. The decoded number and length have no expected
// values here: the tests take those from the general decoder, so a damaged header needs only its
// form verdicts spelled out.
struct Case {
    const char* name;
    std::string header;  // the first bytes of a line
    int format;
    bool wellFormed, laterWellFormed;  // as a record's first line; with "+" allowed
};

// The first 15 bytes of a text header run up to the space before the bracket, so the checksum
// digits replace the bracket and a new one closes the longer header: 15 + 8 + 1 = 24 bytes.
std::string crcHeader(const std::string& plain, const char* crc) { return plain.substr(0, 15) + crc + "]"; }

const Case kCases[] = {
    {"written", "[0000001a 0006 ]", kFormatText, true, true},
    {"upper-case digits", "[0000001A 00FF ]", kFormatText, true, true},
    {"empty", "[              ]", kFormatText, false, false},
    {"a digit gone", "[0000001g 0006 ]", kFormatText, false, false},
    {"a NUL in a field", std::string("[00000\0" "1a 0006 ]", 16), kFormatText, false, false},
    {"no space after the number", "[0000001a0 006 ]", kFormatText, false, false},
    {"no closing bracket", "[0000001a 0006 )", kFormatText, false, false},
    {"opened by +", "+0000001a 0006 ]", kFormatText, false, false},
    {"checksummed", crcHeader("[0000001a 0006 ]", "0123abcd"), kFormatTextCrc, true, true},
    {"checksummed, later line", crcHeader("+0000001a 0006 ]", "0123abcd"), kFormatTextCrc, false, true},
    {"checksummed, bad checksum digit", crcHeader("[0000001a 0006 ]", "0123abcx"), kFormatTextCrc, false, false},
    {"binary", std::string("\0\0\0\x1a\0\x06\0\0", 8), kFormatBinary, true, true},
};

TEST(LineHeaderReaders, AgreeWithTheGeneralDecoder) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Zeroed and larger than the longest case of 24 bytes, so whatever a reader loads behind a
        // short header is the same for each of them.
        unsigned char line[32] = {};
        std::memcpy(line, c.header.data(), c.header.size());
        TrelLineHeader general{}, fast{};
        trelDecodeLineHeader(line, c.format, &general);
        trelDecodeLineHeaderFast(line, c.format, &fast);
        EXPECT_EQ(fast.iRecNum, general.iRecNum);
        EXPECT_EQ(fast.iLength, general.iLength);
        // The cache, expecting the number it carries and another, twice over
        // (the second time from its stored length).
        for (uint32_t expect : {general.iRecNum, general.iRecNum + 1}) {
            // A fresh cache for each expected number. With the wrong guess, one too high, the
            // decoded number must still be the one in the bytes.
            TrelLineHeaderCache cache;
            for (int round = 0; round < 2; ++round) {
                TrelLineHeader cached{};
                cache.decode(line, c.format, expect, &cached);
                EXPECT_EQ(cached.iRecNum, general.iRecNum);
                EXPECT_EQ(cached.iLength, general.iLength);
            }
        }
        EXPECT_EQ(trelLineHeaderWellFormed(line, c.format, false), c.wellFormed);
        EXPECT_EQ(trelLineHeaderWellFormed(line, c.format, true), c.laterWellFormed);
    }
}

// The numbers run on as expected, so only the length varies: 6 twice, then a1, then the same value
// written A1.
TEST(LineHeaderReaders, TheCacheSeesALengthChangeOnTheNextLine) {
    const char* lines[] = {"[00000005 0006 ]", "[00000006 0006 ]", "[00000007 00a1 ]", "[00000008 00A1 ]"};
    TrelLineHeaderCache cache;
    uint32_t n = 5;
    for (const char* text : lines) {
        SCOPED_TRACE(text);
        TrelLineHeader general{}, cached{};
        trelDecodeLineHeader(reinterpret_cast<const unsigned char*>(text), kFormatText, &general);
        cache.decode(reinterpret_cast<const unsigned char*>(text), kFormatText, n++, &cached);
        EXPECT_EQ(cached.iRecNum, general.iRecNum);
        EXPECT_EQ(cached.iLength, general.iLength);
    }
}

// Steps without a carry (8 to 9), from digit to letter (9 to a), with carries (ff to 100, 1234f to
// 12350) and the wrap from ffffffff to 0.
TEST(LineHeaderReaders, TheNextDigitWordIsTheNextNumbers) {
    for (uint32_t n : {0u, 8u, 9u, 0xeu, 0xfu, 0x19u, 0xffu, 0x1234fu, 0xfffffffeu, 0xffffffffu})
        EXPECT_EQ(trelNextHexWord(trelHexWord(n), n + 1), trelHexWord(n + 1)) << n;
}

}  // namespace
