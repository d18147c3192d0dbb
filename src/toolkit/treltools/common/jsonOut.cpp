#include "jsonOut.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "trelMsg.h"

namespace treltools {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that JSON text may hold as they are: printable ASCII but '"' and '\\'.
constexpr bool plainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Copies the run of plain bytes at the start of [p, p + n) to out, eight at
// a time; returns its length.
size_t copyPlainRun(const unsigned char* p, size_t n, char* out) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        std::memcpy(&x, p + i, 8);
        const uint64_t quote = x ^ (kOnes * '"'), slash = x ^ (kOnes * '\\');
        // A byte below 0x20, zero after the xor, or with its high bit set.
        const uint64_t bad = ((x - kOnes * 0x20) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | x) & kHigh;
        if (bad != 0) break;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < n && plainAscii(p[i]); ++i) out[i] = char(p[i]);
    return i;
}

char* escapeByte(char* p, unsigned char c) {
    *p++ = '\\';
    switch (c) {
        case '"': *p++ = '"'; return p;
        case '\\': *p++ = '\\'; return p;
        case '\n': *p++ = 'n'; return p;
        case '\r': *p++ = 'r'; return p;
        case '\t': *p++ = 't'; return p;
        case '\b': *p++ = 'b'; return p;
        case '\f': *p++ = 'f'; return p;
        default:
            std::memcpy(p, "u00", 3);
            p[3] = kHex[c >> 4];
            p[4] = kHex[c & 15];
            return p + 5;
    }
}

// Length of the well-formed UTF-8 sequence at p (2 to 4), or 0.
size_t utf8Length(const unsigned char* p, size_t avail) {
    const unsigned char c = p[0];
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0) lo = 0xa0;       // no overlong forms
        else if (c == 0xed) hi = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0) lo = 0x90;
        else if (c == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (avail < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    return n;
}

char* writeNumber(char* p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        v = -v;  // never INT64_MIN here: record numbers, pids, priorities
    }
    uint64_t u = uint64_t(v);
    size_t digits = 1;
    for (uint64_t t = u; t >= 10; t /= 10) ++digits;
    char* e = p + digits;
    do *--e = char('0' + u % 10);
    while ((u /= 10) != 0);
    return p + digits;
}

// The names padded to eight bytes, for one fixed-size copy each.
struct PaddedNames {
    char name[24][8];
    unsigned char length[24];
};
template <size_t Count>
constexpr PaddedNames pad(const char* const (&names)[Count]) {
    PaddedNames out{};
    for (size_t i = 0; i < Count; ++i) {
        size_t n = 0;
        for (; names[i][n] != '\0'; ++n) out.name[i][n] = names[i][n];
        out.length[i] = (unsigned char)n;
    }
    return out;
}
constexpr PaddedNames kFacilities = pad(kTrelFacilityNames);
constexpr PaddedNames kSeverities = pad(kTrelSeverityNames);

char* putName(char* p, const PaddedNames& names, int i) {
    std::memcpy(p, names.name[i], 8);
    return p + names.length[i];
}

void appendNumber(std::string& out, int64_t v) {
    char buf[24];
    out.append(buf, size_t(writeNumber(buf, v) - buf));
}

template <size_t N>
char* lit(char* p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
}

}  // namespace

// A JSON string of n bytes takes at most 6 n + 2.
char* writeJsonString(char* out, std::string_view bytes) {
    *out++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const size_t run = copyPlainRun(p + i, n - i, out);
        out += run;
        i += run;
        if (i == n) break;
        if (p[i] >= 0x80) {
            if (const size_t len = utf8Length(p + i, n - i)) {
                std::memcpy(out, p + i, len);
                out += len;
                i += len;
                continue;
            }
        }
        out = escapeByte(out, p[i++]);
    }
    *out++ = '"';
    return out;
}

namespace {

void put2(char* p, unsigned v) {
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
    const size_t at = out.size();
    out.resize(at + 6 * bytes.size() + 2);
    out.resize(size_t(writeJsonString(out.data() + at, bytes) - out.data()));
}

size_t jsonBound(const Record& r, std::string_view logId) {
    // The fixed members and the quotes take under 170 bytes (the names are
    // copied eight bytes at a time); strings at most 6 per byte.
    return 192 + 6 * (logId.size() + r.msg.iTagLength + r.msg.iTextLength);
}

void appendJson(std::string& out, const Record& r, std::string_view logId) {
    std::string quoted;
    appendJsonString(quoted, logId);
    const size_t at = out.size();
    out.resize(at + jsonBound(r, logId));
    out.resize(size_t(writeJson(out.data() + at, r, quoted, true) - out.data()));
}

char* writeJson(char* p, const Record& r, std::string_view logId, bool quoted) {
    p = lit(p, "{\"rec\":");
    p = writeNumber(p, r.rec);
    p = lit(p, ",\"log\":");
    if (quoted) {
        std::memcpy(p, logId.data(), logId.size());
        p += logId.size();
    } else {
        p = writeJsonString(p, logId);
    }
    if (r.isMsg) {
        p = lit(p, ",\"time\":\"");
        std::memcpy(p, r.text.data(), kTrelMsgTimeLength);
        p += kTrelMsgTimeLength;
        p = lit(p, "\",\"facility\":\"");
        p = putName(p, kFacilities, r.msg.iPriority >> 3);
        p = lit(p, "\",\"severity\":\"");
        p = putName(p, kSeverities, r.msg.iPriority & 7);
        p = lit(p, "\",\"priority\":");
        p = writeNumber(p, r.msg.iPriority);
        p = lit(p, ",\"tag\":");
        p = writeJsonString(p, r.tag());
        if (r.msg.iPid >= 0) {
            p = lit(p, ",\"pid\":");
            p = writeNumber(p, r.msg.iPid);
        }
    }
    p = lit(p, ",\"message\":");
    p = writeJsonString(p, r.message());
    *p++ = '}';
    return p;
}

void ShortFormat::append(std::string& out, const Record& r) {
    if (!r.isMsg) {
        out += r.text;
        return;
    }
    const int64_t micros = r.msg.iTimeMicros;
    const int64_t secs = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    const int64_t minute = secs >= 0 ? secs / 60 : -((-secs + 59) / 60);
    if (minute != cachedMinute_) {
        const time_t t = time_t(secs);
        struct tm tm;
        offsetSeconds_ = localtime_r(&t, &tm) != nullptr ? tm.tm_gmtoff : 0;
        cachedMinute_ = minute;
    }
    const int64_t local = secs + offsetSeconds_;
    const int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    const int64_t sod = local - days * 86400;
    int64_t year;
    unsigned month, day;
    trelCivilFromDays(days, &year, &month, &day);
    const int severity = r.msg.iPriority & 7;
    const char* sgr = nullptr;
    if (color_) {
        if (severity <= 3) sgr = "\x1b[1;31m";
        else if (severity == 4) sgr = "\x1b[33m";
        else if (severity == 5) sgr = "\x1b[1m";
        else if (severity == 7) sgr = "\x1b[2m";
    }
    if (sgr) out += sgr;
    char t[24];
    const unsigned y = unsigned(year < 0 ? 0 : year > 9999 ? 9999 : year);
    put2(t, y / 100);
    put2(t + 2, y % 100);
    t[4] = '-';
    put2(t + 5, month);
    t[7] = '-';
    put2(t + 8, day);
    t[10] = ' ';
    put2(t + 11, unsigned(sod / 3600));
    t[13] = ':';
    put2(t + 14, unsigned(sod / 60 % 60));
    t[16] = ':';
    put2(t + 17, unsigned(sod % 60));
    t[19] = '.';
    const unsigned ms = unsigned((micros - secs * 1000000) / 1000);
    t[20] = char('0' + ms / 100);
    put2(t + 21, ms % 100);
    t[23] = ' ';
    out.append(t, sizeof t);
    out += r.tag();
    if (r.msg.iPid >= 0) {
        out += '[';
        appendNumber(out, r.msg.iPid);
        out += ']';
    }
    out += ": ";
    out += r.message();
    if (sgr) out += "\x1b[0m";
}

bool wantColor(int fd, bool noColorOption) {
    if (noColorOption) return false;
    const char* env = std::getenv("NO_COLOR");
    if (env != nullptr && env[0] != '\0') return false;
    return isatty(fd) == 1;
}

}  // namespace treltools
