// The codec of the file format: headers, line headers and lines, both ways.
// Pure: no I/O, no handle, no state.
#include <cstring>

#include "trelLayout.h"

namespace {

uint32_t trelGetBE32(const unsigned char* p) noexcept {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t trelGetBE16(const unsigned char* p) noexcept { return uint16_t(p[0] << 8 | p[1]); }
void trelPutBE32(unsigned char* p, uint32_t v) noexcept {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void trelPutBE16(unsigned char* p, uint16_t v) noexcept {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Any byte counts as a digit: what the writer never stores decodes to noise,
// the same noise whichever decoder meets it.
constexpr uint32_t trelDigitValue(int c) noexcept {
    if (c < 'A') return static_cast<uint32_t>(c - '0');
    if (c <= 'Z') return static_cast<uint32_t>(c - 'A' + 10);
    return static_cast<uint32_t>(c - 'a' + 10);
}

// The same values by table: record numbers' low digits change on every
// line, and branches on them are mispredicted on most header reads.
struct HexTable {
    uint32_t value[256];
    constexpr HexTable() noexcept : value() {
        for (int b = 0; b < 256; ++b) value[b] = trelDigitValue(static_cast<signed char>(b));
    }
};
constexpr HexTable kHexValue;

uint32_t trelHexDigit(char ch) noexcept { return kHexValue.value[static_cast<unsigned char>(ch)]; }

// A field of a text line header, read in place: it ends at its first space
// or NUL, or at the end of the header.
uint32_t trelLineField(const unsigned char* line, int from) noexcept {
    uint32_t value = 0;
    for (int i = from; i < kTextLineHeaderSize; ++i) {
        const char c = static_cast<char>(line[i]);
        if (c == ' ' || c == '\0') break;
        value = value * 16u + trelHexDigit(c);
    }
    return value;
}

}  // namespace

void trelULToHexStr(uint32_t value, char* buffer, int bytes) noexcept {
    for (int i = 0; i < bytes; ++i) {
        const unsigned byte = (value >> (8 * (bytes - 1 - i))) & 0xff;
        buffer[2 * i] = szHexToStr[byte >> 4];
        buffer[2 * i + 1] = szHexToStr[byte & 0xf];
    }
    buffer[2 * bytes] = '\0';
}

uint32_t trelHexStrToUL(const char* text) noexcept {
    uint32_t value = 0;
    for (; *text != '\0'; ++text) value = value * 16u + trelHexDigit(*text);
    return value;
}

void trelReplaceChars(char* buffer, char from, char to, int count) noexcept {
    if (from == to || count <= 0) return;
    for (int i = 0; i < count; ++i)
        if (buffer[i] == from) buffer[i] = to;
}

int trelDecodeHeader(const unsigned char* bytes, size_t count, TrelHeader* header, bool checksums) noexcept {
    // One byte more than a header: the last field always meets a NUL.
    unsigned char buf[kTextHeaderBytes + 1] = {};
    std::memcpy(buf, bytes, count < size_t(kTextHeaderBytes) ? count : size_t(kTextHeaderBytes));

    if (trelGetBE32(buf + kBinHdrMagic) == TREL_MAGIC) {
        header->iFileSize = trelGetBE32(buf + kBinHdrSize);
        header->iLineLength = trelGetBE16(buf + kBinHdrLine);
        header->iCreateTime = 0;
        header->iTextFormat = kFormatBinary;
        return TREL_OK;
    }

    // Spaces end fields, as NULs do: "#!trel" followed by a NUL is a text
    // header too, and a field may end early.
    char* text = reinterpret_cast<char*>(buf);
    trelReplaceChars(text, ' ', '\0', kTextHeaderBytes);
    const bool crc = checksums && std::strcmp(text, kCrcMagic) == 0;
    const int shift = crc ? kCrcHdrShift : 0;
    header->iFileSize = trelHexStrToUL(text + kHdrSizeField + shift);
    header->iLineLength = static_cast<uint16_t>(trelHexStrToUL(text + kHdrLineField + shift));
    header->iCreateTime = 0;
    header->iTextFormat = crc ? kFormatTextCrc : kFormatText;
    if (!crc && std::strcmp(text, kTextMagic) != 0) return TREL_ERR_NOT_LOG;
    // The time field ends at the banner's newline in the checksummed header.
    if (crc) text[kHdrBanner] = '\0';
    header->iCreateTime = trelHexStrToUL(text + kHdrTimeField + shift);
    return TREL_OK;
}

uint32_t trelLinesIn(const TrelHeader& h) noexcept {
    const uint32_t headerSize = trelHeaderSize(h.iTextFormat);
    if (h.iLineLength == 0 || h.iFileSize < headerSize) return 0;
    return (h.iFileSize - headerSize) / h.iLineLength;
}

bool trelUsableGeometry(const TrelHeader& h, uint64_t fileSize) noexcept {
    if (trelDataBytesFor(h.iLineLength, h.iTextFormat) < 0) return false;
    if (uint64_t(h.iFileSize) > fileSize) return false;
    return trelLinesIn(h) >= 1;
}

void trelEncodeHeader(char* out, uint32_t fileSize, uint16_t lineLength, uint32_t createTime,
                      int textFormat) noexcept {
    const bool crc = textFormat == kFormatTextCrc;
    const int shift = crc ? kCrcHdrShift : 0;
    std::memcpy(out + kHdrBanner, kBanner, sizeof kBanner);  // NUL lands in byte 83
    if (crc)
        std::memcpy(out, kCrcMagic, sizeof kCrcMagic);
    else
        std::memcpy(out, kTextMagic, sizeof kTextMagic);
    trelULToHexStr(fileSize, out + kHdrSizeField + shift, 4);
    trelULToHexStr(lineLength, out + kHdrLineField + shift, 2);
    // The time's NUL would fall on the banner's newline: keep that byte.
    char time[9];
    trelULToHexStr(createTime, time, 4);
    std::memcpy(out + kHdrTimeField + shift, time, crc ? 8 : 9);
    trelReplaceChars(out, '\0', ' ', kTextHeaderBytes);
}

uint16_t trelLineLengthFor(uint16_t chars, int textFormat) noexcept {
    const uint32_t H = uint32_t(trelLineHeaderBytes(textFormat));
    const uint32_t most = kMaxLineLength - H;
    // chars + 1 in 16 bits: 65535 characters wrap to the shortest line.
    uint32_t body = (uint32_t(chars) + 1) & 0xffff;
    if (body > most) body = most;
    if (body == 0) body = 1;
    return uint16_t(body + H);
}

void trelDecodeLineHeader(const unsigned char* line, int textFormat, TrelLineHeader* header) noexcept {
    if (!textFormat) {
        header->iRecNum = trelGetBE32(line + kBinLineRec);
        header->iLength = trelGetBE16(line + kBinLineLen);
        return;
    }
    // Every line read decodes its header: no copy, no second pass.
    header->iRecNum = trelLineField(line, kLineRecField);
    header->iLength = static_cast<uint16_t>(trelLineField(line, kLineLenField));
}

void trelEncodeLine(unsigned char* buf, uint16_t lineLength, int textFormat, uint32_t R, size_t remaining,
                    const char* data, size_t carry, bool first) noexcept {
    const size_t L = lineLength;
    const bool continued = carry < remaining;
    const size_t H = size_t(trelLineHeaderBytes(textFormat));
    if (textFormat) {
        // The digits as whole words: appends encode a line per record.
        uint64_t rec = trelHexWord(R);
        uint64_t len = trelHexWord(uint32_t(remaining + 1));  // its last four digits
        if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
            rec = __builtin_bswap64(rec);
            len = __builtin_bswap64(len);
        }
        buf[kLineOpen] = textFormat == kFormatTextCrc ? (first ? kStartMark : kLaterMark) : '[';
        std::memcpy(buf + kLineRecField, &rec, 8);
        buf[kLineRecEnd] = ' ';
        std::memcpy(buf + kLineLenField, reinterpret_cast<const char*>(&len) + 4, 4);
        buf[kLineLenEnd] = ' ';
        buf[kLineClose] = ']';
        std::memcpy(buf + H, data, carry);
        std::memset(buf + H + carry, kTextFill, L - H - carry);
    } else {
        std::memset(buf, 0, L);
        trelPutBE32(buf + kBinLineRec, R);
        trelPutBE16(buf + kBinLineLen, uint16_t(remaining + 1));
        std::memcpy(buf + kBinLineHeaderSize, data, carry);
        // A binary last line ends at its data's newline; zero bytes follow.
        if (!continued) buf[kBinLineHeaderSize + carry] = '\n';
    }
    if (continued) std::memcpy(buf + L - kContinuationSize, kContinuation, kContinuationSize);
    if (textFormat) buf[L - 1] = '\n';
    if (textFormat == kFormatTextCrc) {
        char crc[9];
        trelULToHexStr(trelLineCrc(buf, lineLength), crc, 4);
        std::memcpy(buf + kLineCrcField, crc, 8);
        buf[kCrcLineClose] = ']';
    }
}

uint32_t trelLineCrc(const unsigned char* line, uint16_t lineLength) noexcept {
    const uint32_t head = trelCrc32c(0, line, kLineCrcField);
    return trelCrc32c(head, line + kCrcLineHeaderSize, size_t(lineLength) - kCrcLineHeaderSize);
}

bool trelLineSound(const unsigned char* line, uint16_t lineLength, int textFormat) noexcept {
    if (textFormat != kFormatTextCrc) return true;
    if (lineLength < kCrcLineOverhead) return false;
    if (std::memcmp(line, kCrcEmptyLineHeader, kCrcLineHeaderSize) == 0) return true;
    if ((line[kLineOpen] != kStartMark && line[kLineOpen] != kLaterMark) || line[kLineLenField - 1] != ' ' ||
        line[kLineClose - 1] != ' ' || line[kCrcLineClose] != ']')
        return false;
    uint32_t stored = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned char c = line[kLineCrcField + i];
        const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!digit) return false;
        stored = stored << 4 | trelHexDigit(char(c));
    }
    // Digits too: the checksum covers them, but "0x1g" must not pass as a
    // number another decoder reads differently.
    for (int i = kLineRecField; i < kLineClose - 1; ++i) {
        const unsigned char c = line[i];
        if (i != kLineLenField - 1 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return stored == trelLineCrc(line, lineLength);
}

uint32_t trelLinesFor(size_t bytes, int D) noexcept {
    if (bytes <= size_t(D)) return 1;
    const size_t perLine = size_t(D - kContinuedLoss);
    return uint32_t(1 + (bytes - size_t(D) + perLine - 1) / perLine);
}

uint32_t trelLongestRecord(int D, uint32_t N) noexcept {
    if (N < 2 || D <= 0) return 0;
    uint64_t most = uint64_t(D);
    // Continued lines need room for at least one byte beside their mark.
    if (D > kContinuedLoss) most += uint64_t(N - 2) * uint64_t(D - kContinuedLoss);
    return most > kMaxRecordBytes ? kMaxRecordBytes : uint32_t(most);
}
