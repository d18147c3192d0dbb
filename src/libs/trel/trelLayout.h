// The bytes of a circular log file.
//
// Text variant (the one the library creates):
//   header   85 bytes: "#!trel SSSSSSSS LLLL TTTTTTTT \n" + a 53-byte banner
//            ending " - DO NOT EDIT \n"; S file size, L line length, T
//            creation time, all lowercase hex.
//   line i   at 85 + i*L, L bytes: "[RRRRRRRR LLLL]" (record number, bytes
//            still to come + 1), data, then '.' fill and '\n' on a record's
//            last line, or " \\\n" on a continued line.
//   tail     (S - 85) mod L bytes of an empty line cut short; never read.
// Binary variant (made elsewhere; read and appended to):
//   header   12 bytes: magic, S (u32), L (u16), 2 reserved; big-endian.
//   line i   at 12 + i*L: record number (u32), length (u16), 2 zero bytes,
//            data, then '\n' and zero bytes, or " \\\n" when continued.
// An empty line (never written) decodes as record 0 with length 0. Nothing in
// the file points at the newest or oldest record: readers find the break in
// the numbering.
#ifndef TREL_LAYOUT_H
#define TREL_LAYOUT_H

#include <cstdint>

struct TrelHeader {
    uint32_t iMagic;
    uint32_t iFileSize;
    uint16_t iLineLength;
};

struct TrelLineHeader {
    uint32_t iRecNum;
    uint16_t iLength;
};

inline constexpr char szHexToStr[] = "0123456789abcdef";
inline constexpr char kTextMagic[] = "#!trel";
inline constexpr char kOwnerNotice[] = "trel circular log   ";
inline constexpr char kBanner[] = "\nCircular Log File " "trel circular log   " " - DO NOT EDIT";
inline constexpr char kEmptyLineHeader[] = "[              ]";
inline constexpr char kContinuation[] = " \\\n";

inline constexpr int kTextHeaderBytes = 84;  // followed by one '\n'
inline constexpr int kTextHeaderSize = kTextHeaderBytes + 1;
inline constexpr int kBinHeaderSize = 12;
inline constexpr int kTextLineHeaderSize = 16;
inline constexpr int kBinLineHeaderSize = 8;
inline constexpr int kSmallestLogFile = 16;  // below this a file is not a log

// Offsets in the text header and line header.
inline constexpr int kHdrSizeField = 7;
inline constexpr int kHdrLineField = 16;
inline constexpr int kHdrTimeField = 21;
inline constexpr int kHdrBanner = 30;
inline constexpr int kLineRecField = 1;
inline constexpr int kLineLenField = 10;

static_assert(sizeof(szHexToStr) == 17);
static_assert(sizeof(kTextMagic) - 1 == 6);
static_assert(sizeof(kOwnerNotice) - 1 == 20);
static_assert(sizeof(kBanner) - 1 == 53, "banner spans bytes 30 to 82");
static_assert(kHdrBanner + sizeof(kBanner) - 1 == 83);
static_assert(sizeof(kEmptyLineHeader) - 1 == kTextLineHeaderSize);
static_assert(kHdrSizeField + 8 + 1 == kHdrLineField && kHdrLineField + 4 + 1 == kHdrTimeField);
static_assert(kHdrTimeField + 8 + 1 == kHdrBanner);

#endif
