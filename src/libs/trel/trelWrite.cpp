// Appending records: each newline-separated line of the text is one record,
// continued over as many lines as it needs, after the newest record.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "trelGuards.h"
#include "trelInternal.h"
#include "trelLineBuffer.h"

namespace {

constexpr size_t kMaxRecordBytes = 65534;  // the length field holds bytes + 1
uint32_t trelLinesFor(size_t bytes, int D) noexcept {
    if (bytes <= size_t(D)) return 1;
    const size_t rest = bytes - size_t(D);
    return uint32_t(1 + (rest + size_t(D - 2) - 1) / size_t(D - 2));
}

// Every line is checked before anything is written: a refused call writes
// nothing. A record may not need more than N - 1 lines, or it would
// overwrite its own start and leave no break for the searches.
bool trelFits(const TrelLog* log, const char* text) noexcept {
    const int D = trelDataBytes(log);
    for (const char* line = text; line != nullptr;) {
        const size_t n = trelLineSpan(line, &line);
        if (n == 0) continue;
        if (n > kMaxRecordBytes) return false;
        if (n > size_t(D) && D < 3) return false;
        if (trelLinesFor(n, D) > log->iNumLines - 1) return false;
    }
    return true;
}

void trelPutBE32(unsigned char* p, uint32_t v) noexcept {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Builds one line of record R carrying `carry` bytes of `data`, of which
// `remaining` (this line's included) are still to be written.
void trelBuildLine(const TrelLog* log, unsigned char* buf, uint32_t R, size_t remaining,
                   const char* data, size_t carry) noexcept {
    const size_t L = log->iLineLength;
    const bool continued = carry < remaining;
    if (log->iTextFormat) {
        std::memset(buf, '.', L);
        char header[kTextLineHeaderSize + 1];
        header[0] = '[';
        trelULToHexStr(R, header + kLineRecField, 4);
        trelULToHexStr(uint32_t(remaining + 1), header + kLineLenField, 2);
        header[15] = ']';
        // Each digit run leaves its NUL just before the next field (bytes 9
        // and 14), and no digit is a NUL: set the two spaces, scan nothing.
        header[kLineLenField - 1] = ' ';
        header[kTextLineHeaderSize - 2] = ' ';
        std::memcpy(buf, header, kTextLineHeaderSize);
        std::memcpy(buf + kTextLineHeaderSize, data, carry);
    } else {
        std::memset(buf, 0, L);
        trelPutBE32(buf, R);
        buf[4] = uint8_t((remaining + 1) >> 8);
        buf[5] = uint8_t(remaining + 1);
        std::memcpy(buf + kBinLineHeaderSize, data, carry);
        if (!continued) buf[kBinLineHeaderSize + carry] = '\n';
    }
    if (continued) std::memcpy(buf + L - 3, kContinuation, 3);
    // A binary last line ends at its data's newline; zero bytes follow.
    if (log->iTextFormat) buf[L - 1] = '\n';
}

}  // namespace

size_t trelLineSpan(const char* text, const char** next) noexcept {
    const char* nl = std::strchr(text, '\n');
    if (nl == nullptr) {
        *next = nullptr;
        return std::strlen(text);
    }
    *next = nl[1] != '\0' ? nl + 1 : nullptr;
    return size_t(nl - text);
}

uint16_t trelParseBuffer(const char* text, const char** next) noexcept {
    return uint16_t(trelLineSpan(text, next));
}

extern "C" int trel_write_rec(TrelLog* log, const char* text) {
    if (log == nullptr) return TREL_ERR_NULL;
    MutexGuard mutex;
    if (log->iOpenFlags == O_RDONLY) return TREL_ERR_WRITE_PERM;
    FileLockGuard lock(log, TREL_LOCK_WRITE);
    if (int r = lock.result()) return r;
    if (!log->iOpen) return TREL_ERR_NOT_LOG;
    if (text == nullptr) text = "";
    if (!trelFits(log, text)) return TREL_ERR_LINE_TOO_LONG;

    LineBuffer lineBuffer(log->iLineLength);
    unsigned char* buf = lineBuffer.get();
    if (buf == nullptr) return TREL_ERR_NOMEM;

    // A handle that knew of no record may be stale: others may have appended.
    // Where the newest record ends cannot be guessed: a search that could not
    // read a line ends the append before anything is written.
    uint32_t newest = 0;
    if (log->iEmpty)
        if (int r = trel_first_abs_rec(log, &newest); r != TREL_OK && r != TREL_NO_LINES) return r;
    uint32_t R = 0, next = 0;
    const int found = trel_last_abs_rec(log, &newest);
    if (found != TREL_OK && found != TREL_NO_LINES) return found;
    if (found == TREL_OK) {
        R = newest + 1;
        next = log->iLastLine + 1;
    }

    Delegator& d = log->delegator;
    const size_t D = size_t(trelDataBytes(log));
    const uint32_t N = log->iNumLines;
    for (const char* line = text; line != nullptr;) {
        const char* data = line;
        size_t remaining = trelLineSpan(line, &line);
        if (remaining == 0) continue;  // takes no number: no gap in the numbering
        while (remaining > 0) {
            const size_t carry = remaining <= D ? remaining : D - 2;
            if (int r = d.fnSeek(&d, long(trelAbsLineToPos(log, next)))) return r;
            trelBuildLine(log, buf, R, remaining, data, carry);
            if (int r = d.fnWrite(&d, buf, log->iLineLength)) return r;
            data += carry;
            remaining -= carry;
            log->iEmpty = 0;
            log->iLastLine = next % N;
            next = (next + 1) % N;
        }
        ++R;
    }
    if (int r = d.fnFlush(&d)) return r;
    if (log->iLocal) futimens(log->iFd, nullptr);
    return TREL_OK;
}
