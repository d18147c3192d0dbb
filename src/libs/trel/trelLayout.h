// The bytes of a circular log file, and their codec (trelCodec.cpp, the
// checksum in trelCrc32c.cpp, and the inline decoders here that readers run
// once per line): pure functions, bytes in and fields out, fields in and
// bytes out, no I/O. The library and the commands decode through this header
// and nothing else: its named fields, never offsets or digit tables of their own.
//
// Text variant (the one the library creates):
//   header   85 bytes: "#!trel SSSSSSSS LLLL TTTTTTTT \n" + a 53-byte banner
//            ending " - DO NOT EDIT \n"; S file size, L line length, T
//            creation time, all lowercase hex.
//   line i   at 85 + i*L, L bytes: "[RRRRRRRR LLLL ]" (record number, bytes
//            still to come + 1), data, then '.' fill and '\n' on a record's
//            last line, or " \\\n" on a continued line.
//   tail     (S - 85) mod L bytes of an empty line cut short; never read.
// Checksummed text variant (chosen at creation):
//   header   as the text header, but the magic is "#!trelc" and every field
//            lies one byte later: "#!trelc SSSSSSSS LLLL TTTTTTTT\n" + the
//            banner. A reader of the plain variant refuses it.
//   line i   "[RRRRRRRR LLLL CCCCCCCC]" then the same data, fill and marks:
//            C is the CRC-32C of the line's bytes 0 to 14 and 24 to L - 1
//            (all but the checksum and its "]"), lowercase hex. A record's
//            first line opens with "[", its later lines with "+", so that the
//            surviving end of an overwritten record is told from a whole one.
//            An empty line is "[", 22 spaces and "]", then the fill.
// Binary variant (made elsewhere; read and appended to):
//   header   12 bytes: magic, S (u32), L (u16), 2 reserved; big-endian.
//   line i   at 12 + i*L: record number (u32), length (u16), 2 zero bytes,
//            data, then '\n' and zero bytes, or " \\\n" when continued.
// An empty line (never written) decodes as record 0 with length 0. Nothing in
// the file points at the newest or oldest record: readers find the break in
// the numbering.
#ifndef TREL_LAYOUT_H
#define TREL_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "trel.h"

#ifndef TREL_INTERNAL
#define TREL_INTERNAL __attribute__((visibility("hidden")))
#endif

// A file header as decoded.
struct TrelHeader {
    uint32_t iFileSize;    // S
    uint16_t iLineLength;  // L
    uint32_t iCreateTime;  // 0 in the binary variant
    int iTextFormat;       // 1 text, 0 binary
};

struct TrelLineHeader {
    uint32_t iRecNum;
    uint16_t iLength;  // record bytes from this line on, + 1; 0 on an empty line
};

inline constexpr char szHexToStr[] = "0123456789abcdef";
inline constexpr char kTextMagic[] = "#!trel";
inline constexpr char kCrcMagic[] = "#!trelc";
inline constexpr char kBanner[] = "\nCircular Log File " "trel circular log   " " - DO NOT EDIT";
inline constexpr char kEmptyLineHeader[] = "[              ]";
inline constexpr char kCrcEmptyLineHeader[] = "[                      ]";
inline constexpr char kContinuation[] = " \\\n";  // a continued line's last 3 bytes
inline constexpr int kContinuationSize = 3;
inline constexpr char kTextFill = '.';

// The variants, as TrelHeader::iTextFormat and the handle's iTextFormat hold
// them: any non-zero value is a text variant.
inline constexpr int kFormatBinary = 0;
inline constexpr int kFormatText = 1;
inline constexpr int kFormatTextCrc = 2;

// Whole-file geometry.
inline constexpr int kTextHeaderBytes = 84;  // followed by one '\n'
inline constexpr int kTextHeaderSize = kTextHeaderBytes + 1;
inline constexpr int kBinHeaderSize = 12;
inline constexpr int kSmallestLogFile = 16;  // below this a file is not a log

// Lines: header, data, and one final byte ('\n', or the continuation's).
inline constexpr int kTextLineHeaderSize = 16;
inline constexpr int kBinLineHeaderSize = 8;
inline constexpr int kCrcLineHeaderSize = 24;
inline constexpr int kTextLineOverhead = kTextLineHeaderSize + 1;  // L - D: 17
inline constexpr int kBinLineOverhead = kBinLineHeaderSize + 1;    // 9
inline constexpr int kCrcLineOverhead = kCrcLineHeaderSize + 1;    // 25
inline constexpr uint32_t kMaxLineLength = 65535;                  // L is 16-bit
// The most data bytes plus the final '\n' a created text line holds.
inline constexpr uint32_t kMaxTextLineBody = kMaxLineLength - kTextLineHeaderSize;  // 65519
// A record's length field holds its bytes + 1 in 16 bits.
inline constexpr uint32_t kMaxRecordBytes = 65534;
// A continued line gives up 2 data bytes to the continuation mark.
inline constexpr int kContinuedLoss = kContinuationSize - 1;

// Offsets in the text header.
inline constexpr int kHdrSizeField = 7;   // 8 hex digits
inline constexpr int kHdrLineField = 16;  // 4 hex digits
inline constexpr int kHdrTimeField = 21;  // 8 hex digits
inline constexpr int kHdrBanner = 30;
// The checksummed header's fields, one byte later; its byte 29 is the
// banner's newline's neighbour, so there is no space before the banner.
inline constexpr int kCrcHdrShift = 1;
// Offsets in the binary header (big-endian).
inline constexpr int kBinHdrMagic = 0;
inline constexpr int kBinHdrSize = 4;
inline constexpr int kBinHdrLine = 8;

// Offsets in a text line header: "[" R " " length " ]".
inline constexpr int kLineOpen = 0;
inline constexpr int kLineRecField = 1;  // 8 hex digits
inline constexpr int kLineLenField = 10;  // 4 hex digits
inline constexpr int kLineClose = 15;
inline constexpr int kLineRecEnd = kLineLenField - 1;  // the spaces that end the fields
inline constexpr int kLineLenEnd = kLineClose - 1;
// The checksummed line: the same fields, then the CRC and "]".
inline constexpr int kLineCrcField = 15;  // 8 hex digits
inline constexpr int kCrcLineClose = 23;
inline constexpr char kStartMark = '[';   // a record's first line
inline constexpr char kLaterMark = '+';   // its later lines
// Offsets in a binary line header; bytes 6-7 are reserved.
inline constexpr int kBinLineRec = 0;
inline constexpr int kBinLineLen = 4;
inline constexpr int kBinLineReserved = 6;

static_assert(sizeof(szHexToStr) == 17);
static_assert(sizeof(kTextMagic) - 1 == 6);
static_assert(sizeof(kBanner) - 1 == 53, "banner spans bytes 30 to 82");
static_assert(kHdrBanner + sizeof(kBanner) - 1 == 83);
static_assert(sizeof(kEmptyLineHeader) - 1 == kTextLineHeaderSize);
static_assert(sizeof(kContinuation) - 1 == kContinuationSize);
static_assert(kHdrSizeField + 8 + 1 == kHdrLineField && kHdrLineField + 4 + 1 == kHdrTimeField);
static_assert(kHdrTimeField + 8 + 1 == kHdrBanner);
static_assert(kLineRecField + 8 + 1 == kLineLenField && kLineLenField + 4 + 1 == kLineClose);
static_assert(kMaxTextLineBody == 65519);
static_assert(sizeof(kCrcMagic) - 1 == 7);
static_assert(sizeof(kCrcEmptyLineHeader) - 1 == kCrcLineHeaderSize);
static_assert(kLineCrcField + 8 == kCrcLineClose && kCrcLineClose + 1 == kCrcLineHeaderSize);
static_assert(kHdrTimeField + kCrcHdrShift + 8 == kHdrBanner);
static_assert(kBinLineRec + 4 == kBinLineLen && kBinLineLen + 2 == kBinLineReserved &&
              kBinLineReserved + 2 == kBinLineHeaderSize);

// Hex digit values, 16 for anything else: the branch-free decoders below.
struct TrelHexDigits {
    unsigned char value[256];
    constexpr TrelHexDigits() noexcept : value() {
        for (int b = 0; b < 256; ++b)
            value[b] = b >= '0' && b <= '9' ? b - '0' : b >= 'a' && b <= 'f' ? b - 'a' + 10
                     : b >= 'A' && b <= 'F' ? b - 'A' + 10 : 16;
    }
};
inline constexpr TrelHexDigits kHexDigits;

// The value of Count hex digits at p, without a branch per digit (record
// numbers' low digits change on every line); false when one is no digit.
template <int Count>
inline bool trelHexField(const unsigned char* p, uint32_t* value) noexcept {
    uint32_t v = 0;
    unsigned bad = 0;
#pragma GCC unroll 8
    for (int i = 0; i < Count; ++i) {
        const unsigned d = kHexDigits.value[p[i]];
        bad |= d;
        v = v << 4 | (d & 15);
    }
    *value = v;
    return !(bad & 16);
}

// Eight bytes as a little-endian load gives them, on any host.
inline uint64_t trelLoadWord(const unsigned char* bytes) noexcept {
    uint64_t got;
    __builtin_memcpy(&got, bytes, sizeof got);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) got = __builtin_bswap64(got);
    return got;
}

// The eight lowercase hex digits of n as trelLoadWord gives them, built in a
// register: bytes stored one by one and loaded as one word stall the load,
// and comparing one word beats parsing eight digits.
inline uint64_t trelHexWord(uint32_t n) noexcept {
    uint64_t v = n;  // nibble i into byte i, then most significant first
    v = (v | v << 16) & 0x0000FFFF0000FFFFull;
    v = (v | v << 8) & 0x00FF00FF00FF00FFull;
    v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
    v = __builtin_bswap64(v);
    const uint64_t letters = ((v + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    return v + 0x3030303030303030ull + letters * ('a' - '0' - 10);
}

// Four bytes as a little-endian load gives them, on any host.
inline uint32_t trelLoadWord32(const unsigned char* bytes) noexcept {
    uint32_t got;
    __builtin_memcpy(&got, bytes, sizeof got);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) got = __builtin_bswap32(got);
    return got;
}
// The four lowercase hex digits of a length field's value as trelLoadWord32
// gives them.
inline uint32_t trelHexWord4(uint16_t value) noexcept { return uint32_t(trelHexWord(value) >> 32); }

// The word of n + 1 from n's (trelHexWord): the last digit, in the top byte,
// moves on unless it carries or goes from 9 to a.
inline uint64_t trelNextHexWord(uint64_t word, uint32_t next) noexcept {
    const unsigned last = unsigned(word >> 56);
    return last != '9' && last != 'f' ? word + (uint64_t(1) << 56) : trelHexWord(next);
}

// Is a checksummed line marked as a record's first line (or as a later one)?
inline bool trelLineHasMark(const unsigned char* line, bool first) noexcept {
    return line[kLineOpen] == (first ? kStartMark : kLaterMark);
}
// Is a text line's header in the form a writer leaves: its opening mark ("["
// or, with laterToo, a checksummed record's "+"), hex digits of either case
// in every field (the checksum's too), the spaces and "]" in their places?
// The checksum itself is not checked. True for a binary line.
inline bool trelLineHeaderWellFormed(const unsigned char* line, int textFormat, bool laterToo) noexcept {
    if (textFormat == kFormatBinary) return true;
    const bool crc = textFormat == kFormatTextCrc;
    uint32_t v;
    return (line[kLineOpen] == kStartMark || (crc && laterToo && line[kLineOpen] == kLaterMark)) &&
           line[kLineRecEnd] == ' ' && line[kLineLenEnd] == ' ' && trelHexField<8>(line + kLineRecField, &v) &&
           trelHexField<4>(line + kLineLenField, &v) &&
           (crc ? trelHexField<8>(line + kLineCrcField, &v) && line[kCrcLineClose] == ']' : line[kLineClose] == ']');
}

// Hex digits: the low `bytes` bytes of value as 2*bytes lowercase digits and
// a NUL (2*bytes + 1 bytes of buffer).
TREL_INTERNAL void trelULToHexStr(uint32_t value, char* buffer, int bytes) noexcept;
// Up to the NUL; either case; any other byte still counts by the same rule.
TREL_INTERNAL uint32_t trelHexStrToUL(const char* text) noexcept;
TREL_INTERNAL void trelReplaceChars(char* buffer, char from, char to, int count) noexcept;

inline constexpr uint32_t trelHeaderSize(int textFormat) noexcept {
    return textFormat ? kTextHeaderSize : kBinHeaderSize;
}
inline constexpr int trelLineHeaderBytes(int textFormat) noexcept {
    return textFormat == kFormatTextCrc ? kCrcLineHeaderSize : textFormat ? kTextLineHeaderSize : kBinLineHeaderSize;
}
// D, the data bytes one line holds; negative when a line cannot hold its header.
inline constexpr int trelDataBytesFor(uint32_t lineLength, int textFormat) noexcept {
    return int(lineLength) - (trelLineHeaderBytes(textFormat) + 1);
}
// Where line i starts: the header, then i mod N lines of L bytes.
inline constexpr uint32_t trelLinePos(int textFormat, uint32_t lineLength, uint32_t lines,
                                      uint32_t i) noexcept {
    return trelHeaderSize(textFormat) + (i % lines) * lineLength;
}

// Decodes a file header from its first `count` bytes (more than 84 are not
// looked at; missing bytes count as NULs). Binary when the first 4 bytes are
// TREL_MAGIC; otherwise text, where the first word, up to a space or NUL,
// must be exactly "#!trel", or "#!trelc" for the checksummed variant (but
// only when `checksums` is true: the plain decoder refuses it). Result 0, or
// TREL_ERR_NOT_LOG (the fields are then not to be relied on).
TREL_INTERNAL int trelDecodeHeader(const unsigned char* bytes, size_t count, TrelHeader* header,
                                   bool checksums = true) noexcept;
// Lines a decoded header's file holds; 0 when L is 0 or S below the header.
TREL_INTERNAL uint32_t trelLinesIn(const TrelHeader& header) noexcept;
// Can lines be addressed inside a file of `fileSize` bytes and hold their
// own line header? Opening refuses any header that fails this.
TREL_INTERNAL bool trelUsableGeometry(const TrelHeader& header, uint64_t fileSize) noexcept;
// The 84 bytes of a text header (the '\n' after them is not included).
TREL_INTERNAL void trelEncodeHeader(char* out, uint32_t fileSize, uint16_t lineLength, uint32_t createTime,
                                    int textFormat = kFormatText) noexcept;
// L of a created text log holding `chars` data characters per line.
TREL_INTERNAL uint16_t trelLineLengthFor(uint16_t chars, int textFormat = kFormatText) noexcept;

// Decodes a line header from a line's first bytes (16 text, 8 binary).
TREL_INTERNAL void trelDecodeLineHeader(const unsigned char* line, int textFormat,
                                        TrelLineHeader* header) noexcept;
// trelDecodeLineHeader with a writer's text header read inline, by table;
// any other header by trelDecodeLineHeader. The same fields either way.
inline void trelDecodeLineHeaderFast(const unsigned char* line, int textFormat, TrelLineHeader* h) noexcept {
    uint32_t rec = 0, len = 0;
    if (textFormat && line[kLineRecEnd] == ' ' && line[kLineLenEnd] == ' ' &&
        trelHexField<8>(line + kLineRecField, &rec) && trelHexField<4>(line + kLineLenField, &len)) {
        h->iRecNum = rec;
        h->iLength = uint16_t(len);
        return;
    }
    trelDecodeLineHeader(line, textFormat, h);
}

// Consecutive text lines mostly carry the next number and the same length:
// comparing their bytes with those of the last line beats decoding them.
class TrelLineHeaderCache {
public:
    // Decodes `line`, which the caller expects to carry number n. Inline in
    // the readers' loops, where it runs once per line.
    __attribute__((always_inline)) void decode(const unsigned char* line, int textFormat, uint32_t n, TrelLineHeader* h) noexcept {
        if (!textFormat || line[kLineRecEnd] != ' ' || trelLoadWord(line + kLineRecField) != trelHexWord(n)) {
            trelDecodeLineHeaderFast(line, textFormat, h);
            return;
        }
        // The number's digits and its space: the number is n. The length
        // field is a function of its bytes when its space ends it.
        h->iRecNum = n;
        if (line[kLineLenEnd] == ' ' && lengthValid_ && __builtin_memcmp(line + kLineLenField, lengthBytes_, 4) == 0) {
            h->iLength = length_;
            return;
        }
        TrelLineHeader full;
        trelDecodeLineHeaderFast(line, textFormat, &full);
        h->iLength = full.iLength;
        lengthValid_ = line[kLineLenEnd] == ' ';
        __builtin_memcpy(lengthBytes_, line + kLineLenField, 4);
        length_ = full.iLength;
    }

private:
    unsigned char lengthBytes_[4] = {};
    uint16_t length_ = 0;
    bool lengthValid_ = false;
};

// Builds the L bytes of one line of record R carrying `carry` bytes of
// `data`, of which `remaining` (this line's included) are still to be
// written; the line is continued when carry < remaining. `first`: the
// record's first line (marked so in the checksummed variant).
TREL_INTERNAL void trelEncodeLine(unsigned char* out, uint16_t lineLength, int textFormat, uint32_t R,
                                  size_t remaining, const char* data, size_t carry, bool first = true) noexcept;
// CRC-32C of bytes, continuing from crc (0 to start).
TREL_INTERNAL uint32_t trelCrc32c(uint32_t crc, const void* bytes, size_t count) noexcept;
// The same by table, for tests of the instruction's path.
TREL_INTERNAL uint32_t trelCrc32cPortable(uint32_t crc, const void* bytes, size_t count) noexcept;
// The checksum a checksummed line carries, or would carry when sound.
TREL_INTERNAL uint32_t trelLineCrc(const unsigned char* line, uint16_t lineLength) noexcept;
// Is this whole line as a writer of its variant leaves it? The checksum, the
// brackets and the hex digits of a checksummed line; always true in the
// others, whose bytes carry no check (an empty line is sound).
TREL_INTERNAL bool trelLineSound(const unsigned char* line, uint16_t lineLength, int textFormat) noexcept;
// trelLineSound of each of `count` consecutive checksummed lines, into
// sound[i] (1 or 0), several lines at once; empty lines count as unsound.
TREL_INTERNAL void trelCheckLines(const unsigned char* lines, uint16_t lineLength, uint32_t count,
                                  uint8_t* sound) noexcept;
// Does this line start a record? Only the checksummed variant marks it;
// in the others every line might.
inline bool trelLineStartsRecord(const unsigned char* line, int textFormat) noexcept {
    return textFormat != kFormatTextCrc || line[0] == kStartMark;
}
// Lines a record of `bytes` bytes takes, D data bytes per line (D >= 3 when
// bytes > D).
TREL_INTERNAL uint32_t trelLinesFor(size_t bytes, int dataBytes) noexcept;
// The longest record, in bytes, a log of D data bytes per line and N lines
// takes: it must fit in N - 1 lines (else it would overwrite its own start
// and leave no break in the numbering) and in the 16-bit length field.
TREL_INTERNAL uint32_t trelLongestRecord(int dataBytes, uint32_t lines) noexcept;

#endif
