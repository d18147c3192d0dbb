// Message records: the prefix that stamps a record with time, priority, tag
// and pid, its strict parser, and the append that writes them.
#include "trelMsg.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "trelInternal.h"

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int64_t kSecondsPerDay = 86400;

// Floor division, so that times before the epoch land on the right day.
constexpr int64_t floorDiv(int64_t a, int64_t b) noexcept {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline void put2(char* p, unsigned v) noexcept {
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
}

// Parses `count` decimal digits; false on any other byte.
inline bool digits(const char* p, int count, unsigned& out) noexcept {
    unsigned v = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned d = unsigned(static_cast<unsigned char>(p[i])) - '0';
        if (d > 9) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

constexpr bool isLeap(int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned daysInMonth(int64_t y, unsigned m) noexcept {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The index of the name in `names` that equals [p, p + n), or -1.
template <size_t Count>
int findName(const char* const (&names)[Count], const char* p, size_t n) noexcept {
    for (size_t i = 0; i < Count; ++i)
        if (std::strlen(names[i]) == n && std::memcmp(names[i], p, n) == 0) return int(i);
    return -1;
}

}  // namespace

int64_t trelDaysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void trelCivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) noexcept {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (m <= 2);
    *month = m;
    *day = d;
}

bool trelFormatMsgTime(char* out, int64_t micros) noexcept {
    const int64_t secs = floorDiv(micros, kMicrosPerSecond);
    const int64_t frac = micros - secs * kMicrosPerSecond;
    const int64_t days = floorDiv(secs, kSecondsPerDay);
    const int64_t sod = secs - days * kSecondsPerDay;
    int64_t y;
    unsigned m, d;
    trelCivilFromDays(days, &y, &m, &d);
    if (y < 0 || y > 9999) return false;
    put2(out, unsigned(y / 100));
    put2(out + 2, unsigned(y % 100));
    out[4] = '-';
    put2(out + 5, m);
    out[7] = '-';
    put2(out + 8, d);
    out[10] = 'T';
    put2(out + 11, unsigned(sod / 3600));
    out[13] = ':';
    put2(out + 14, unsigned(sod / 60 % 60));
    out[16] = ':';
    put2(out + 17, unsigned(sod % 60));
    out[19] = '.';
    unsigned f = unsigned(frac);
    for (int i = 25; i >= 20; --i) {
        out[i] = char('0' + f % 10);
        f /= 10;
    }
    out[26] = 'Z';
    return true;
}

bool trelParseMsgTime(const char* p, int64_t* micros) noexcept {
    unsigned y, mo, d, h, mi, s, f;
    if (!digits(p, 4, y) || p[4] != '-' || !digits(p + 5, 2, mo) || p[7] != '-' || !digits(p + 8, 2, d) ||
        p[10] != 'T' || !digits(p + 11, 2, h) || p[13] != ':' || !digits(p + 14, 2, mi) || p[16] != ':' ||
        !digits(p + 17, 2, s) || p[19] != '.' || !digits(p + 20, 6, f) || p[26] != 'Z')
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return false;
    const int64_t days = trelDaysFromCivil(y, mo, d);
    *micros = ((days * kSecondsPerDay) + h * 3600 + mi * 60 + s) * kMicrosPerSecond + f;
    return true;
}

size_t trelFormatMsgPrefix(char* out, size_t size, int64_t micros, int priority, const char* tag,
                           size_t tagLength, int32_t pid) noexcept {
    if (out == nullptr || priority < 0 || priority > kTrelMaxPriority) return 0;
    if (tag == nullptr || tagLength == 0 || tagLength > kTrelMsgTagMax) return 0;
    for (size_t i = 0; i < tagLength; ++i)
        if (!trelIsTagByte(static_cast<unsigned char>(tag[i]))) return 0;
    const char* fac = kTrelFacilityNames[priority >> 3];
    const char* sev = kTrelSeverityNames[priority & 7];
    const size_t facLength = std::strlen(fac), sevLength = std::strlen(sev);
    char pidText[12];
    size_t pidLength = 0;
    if (pid >= 0) {
        char digitsText[10];
        size_t n = 0;
        for (uint32_t v = uint32_t(pid); n == 0 || v != 0; v /= 10) digitsText[n++] = char('0' + v % 10);
        pidText[pidLength++] = '[';
        while (n > 0) pidText[pidLength++] = digitsText[--n];
        pidText[pidLength++] = ']';
    }
    const size_t total = kTrelMsgTimeLength + 1 + facLength + 1 + sevLength + 1 + tagLength + pidLength + 2;
    if (size < total) return 0;
    if (!trelFormatMsgTime(out, micros)) return 0;
    char* p = out + kTrelMsgTimeLength;
    *p++ = ' ';
    std::memcpy(p, fac, facLength);
    p += facLength;
    *p++ = '.';
    std::memcpy(p, sev, sevLength);
    p += sevLength;
    *p++ = ' ';
    std::memcpy(p, tag, tagLength);
    p += tagLength;
    std::memcpy(p, pidText, pidLength);
    p += pidLength;
    *p++ = ':';
    *p++ = ' ';
    return size_t(p - out);
}

size_t trelSanitizeTag(const char* in, size_t length, char* out) noexcept {
    if (in == nullptr || out == nullptr) return 0;
    if (length > kTrelMsgTagMax) length = kTrelMsgTagMax;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        out[i] = trelIsTagByte(c) ? char(c) : '_';
    }
    return length;
}

int trelParseMsg(const char* record, size_t length, TrelMsg* msg) noexcept {
    if (msg == nullptr) return 0;
    if (record == nullptr) length = 0;
    if (length > 0 && record[length - 1] == '\n') --length;
    *msg = TrelMsg{0, -1, nullptr, 0, -1, record, length};
    if (record == nullptr) return 0;

    const char* p = record;
    const char* const end = record + length;
    int64_t micros;
    if (length < kTrelMsgTimeLength + 1 || !trelParseMsgTime(p, &micros) || p[kTrelMsgTimeLength] != ' ') return 0;
    p += kTrelMsgTimeLength + 1;

    // FACILITY.SEVERITY: names of at most 8 and 7 bytes.
    const char* dot = static_cast<const char*>(std::memchr(p, '.', size_t(end - p) < 9 ? size_t(end - p) : 9));
    if (dot == nullptr) return 0;
    const int facility = findName(kTrelFacilityNames, p, size_t(dot - p));
    if (facility < 0) return 0;
    p = dot + 1;
    const char* space = static_cast<const char*>(std::memchr(p, ' ', size_t(end - p) < 8 ? size_t(end - p) : 8));
    if (space == nullptr) return 0;
    const int severity = findName(kTrelSeverityNames, p, size_t(space - p));
    if (severity < 0) return 0;
    p = space + 1;

    const char* tag = p;
    while (p < end && trelIsTagByte(static_cast<unsigned char>(*p))) ++p;
    const size_t tagLength = size_t(p - tag);
    if (tagLength == 0 || tagLength > kTrelMsgTagMax || p == end) return 0;

    int32_t pid = -1;
    if (*p == '[') {
        ++p;
        int64_t v = 0;
        const char* first = p;
        while (p < end && unsigned(static_cast<unsigned char>(*p)) - '0' <= 9) {
            v = v * 10 + (*p - '0');
            if (v > INT32_MAX) return 0;
            ++p;
        }
        if (p == first || p == end || *p != ']') return 0;
        pid = int32_t(v);
        ++p;
    }
    if (end - p < 2 || p[0] != ':' || p[1] != ' ') return 0;
    p += 2;

    *msg = TrelMsg{micros, facility << 3 | severity, tag, tagLength, pid, p, size_t(end - p)};
    return 1;
}

extern "C" int trel_parse_msg(const char* record, size_t length, TrelMsg* msg) {
    return trelParseMsg(record, length, msg);
}

extern "C" int trel_write_msg(TrelLog* log, int priority, const char* tag, const char* text) {
    if (log == nullptr) return TREL_ERR_NULL;
    if (priority < 0 || priority > kTrelMaxPriority) return TREL_ERR_LINE_TOO_LONG;
    if (tag == nullptr || *tag == '\0') tag = program_invocation_short_name;
    char tagText[kTrelMsgTagMax];
    size_t tagLength = tag != nullptr ? trelSanitizeTag(tag, strnlen(tag, kTrelMsgTagMax), tagText) : 0;
    if (tagLength == 0) {
        tagText[0] = '-';
        tagLength = 1;
    }

    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return TREL_ERR_ERRNO;
    const int64_t micros = int64_t(now.tv_sec) * kMicrosPerSecond + now.tv_nsec / 1000;
    char prefix[kTrelMsgPrefixMax];
    const size_t prefixLength =
        trelFormatMsgPrefix(prefix, sizeof prefix, micros, priority, tagText, tagLength, int32_t(getpid()));
    if (prefixLength == 0) return TREL_ERR_SYSTEM;  // a clock outside the years 0000 to 9999

    // Every line becomes prefix + line + "\n" in one text for one append, so
    // that the whole call is checked before anything is written.
    if (text == nullptr) text = "";
    size_t lines = 0;
    const size_t textLength = std::strlen(text);
    for (const char* line = text; line != nullptr; ++lines) trelLineSpan(line, &line);
    const size_t total = textLength + lines * (prefixLength + 1) + 1;
    char stackBuffer[4096];
    char* buffer = total <= sizeof stackBuffer ? stackBuffer : static_cast<char*>(std::malloc(total));
    if (buffer == nullptr) return TREL_ERR_NOMEM;
    char* out = buffer;
    for (const char* line = text; line != nullptr;) {
        const char* start = line;
        const size_t n = trelLineSpan(line, &line);
        std::memcpy(out, prefix, prefixLength);
        std::memcpy(out + prefixLength, start, n);
        out += prefixLength + n;
        *out++ = '\n';
    }
    *out = '\0';
    const int result = trel_write_rec(log, buffer);
    const int savedErrno = errno;
    if (buffer != stackBuffer) std::free(buffer);
    errno = savedErrno;
    return result;
}
