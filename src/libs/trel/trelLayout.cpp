// The codec of headers and line headers, and line positions.
#include <unistd.h>

#include <cstring>

#include "trelInternal.h"

namespace {

uint32_t trelGetBE32(const unsigned char* p) noexcept {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t trelGetBE16(const unsigned char* p) noexcept { return uint16_t(p[0] << 8 | p[1]); }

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

uint32_t trelAbsLineToPos(const TrelLog* log, uint32_t line) noexcept {
    const uint32_t header = log->iTextFormat ? kTextHeaderSize : kBinHeaderSize;
    return header + (line % log->iNumLines) * uint32_t(log->iLineLength);
}

int trelGetHeader(TrelLog* log, TrelHeader* header, uint32_t* createTime, int* textFormat) noexcept {
    // Bytes a short file does not have count as NULs, ending fields early.
    unsigned char buf[kTextHeaderBytes + 1] = {};
    if (read(log->iFd, buf, kTextHeaderBytes) < 0) return TREL_ERR_READ_PERM;

    if (trelGetBE32(buf) == TREL_MAGIC) {
        header->iMagic = TREL_MAGIC;
        header->iFileSize = trelGetBE32(buf + 4);
        header->iLineLength = trelGetBE16(buf + 8);
        *createTime = 0;
        *textFormat = 0;
        return TREL_OK;
    }

    char* text = reinterpret_cast<char*>(buf);
    header->iMagic = TREL_MAGIC;
    trelReplaceChars(text, ' ', '\0', kTextHeaderBytes);
    header->iFileSize = trelHexStrToUL(text + kHdrSizeField);
    header->iLineLength = static_cast<uint16_t>(trelHexStrToUL(text + kHdrLineField));
    if (std::strcmp(text, kTextMagic) != 0) return TREL_ERR_NOT_LOG;
    *createTime = trelHexStrToUL(text + kHdrTimeField);
    *textFormat = 1;
    return TREL_OK;
}

void trelDecodeLineHeader(const unsigned char* line, int textFormat, TrelLineHeader* header) noexcept {
    if (!textFormat) {
        header->iRecNum = trelGetBE32(line);
        header->iLength = trelGetBE16(line + 4);
        return;
    }
    // Every line read decodes its header: no copy, no second pass.
    header->iRecNum = trelLineField(line, kLineRecField);
    header->iLength = static_cast<uint16_t>(trelLineField(line, kLineLenField));
}

int trelGetRecHeader(TrelLog* log, uint32_t line, TrelLineHeader* header) noexcept {
    Delegator& d = log->delegator;
    // Binary line headers are 8 bytes; reading 16 could leave a short line.
    const size_t size = log->iTextFormat ? kTextLineHeaderSize : kBinLineHeaderSize;
    unsigned char buf[kTextLineHeaderSize];
    if (int r = d.fnSeek(&d, long(trelAbsLineToPos(log, line)))) return r;
    if (int r = d.fnRead(&d, buf, size)) return r;
    trelDecodeLineHeader(buf, log->iTextFormat, header);
    if (header->iRecNum == 0 && header->iLength == 0) return TREL_NO_LINES;
    return TREL_OK;
}
