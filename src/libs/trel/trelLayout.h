// The bytes of a circular log file, and their codec (trelCodec.cpp): pure
// functions, bytes in and fields out, fields in and bytes out, no I/O. The
// library and the commands decode through this header and nothing else.
//
// Text variant (the one the library creates):
//   header   85 bytes: "#!trel SSSSSSSS LLLL TTTTTTTT \n" + a 53-byte banner
//            ending " - DO NOT EDIT \n"; S file size, L line length, T
//            creation time, all lowercase hex.
//   line i   at 85 + i*L, L bytes: "[RRRRRRRR LLLL]" (record number, bytes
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
// The checksummed line: the same fields, then the CRC and "]".
inline constexpr int kLineCrcField = 15;  // 8 hex digits
inline constexpr int kCrcLineClose = 23;
inline constexpr char kStartMark = '[';   // a record's first line
inline constexpr char kLaterMark = '+';   // its later lines
// Offsets in a binary line header; bytes 6-7 are reserved.
inline constexpr int kBinLineRec = 0;
inline constexpr int kBinLineLen = 4;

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
// TREL_ERR_NOT_LOG (the fields are then unspecified).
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
