#include "jsonOut.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "trelMsg.h"

namespace treltools {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that JSON text may hold as they are: printable ASCII but '"' and '\\'.
constexpr bool plainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void escapeByte(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(u, 6);
        }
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

void appendNumber(std::string& out, int64_t v) {
    char buf[24];
    char* e = buf + sizeof buf;
    char* p = e;
    const bool negative = v < 0;
    uint64_t u = negative ? 0 - uint64_t(v) : uint64_t(v);
    do *--p = char('0' + u % 10);
    while ((u /= 10) != 0);
    if (negative) *--p = '-';
    out.append(p, size_t(e - p));
}

void put2(char* p, unsigned v) {
    p[0] = char('0' + v / 10 % 10);
    p[1] = char('0' + v % 10);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view bytes) {
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && plainAscii(p[run])) ++run;
        out.append(bytes.data() + i, run - i);
        i = run;
        if (i == n) break;
        if (p[i] >= 0x80) {
            if (const size_t len = utf8Length(p + i, n - i)) {
                out.append(bytes.data() + i, len);
                i += len;
                continue;
            }
        }
        escapeByte(out, p[i++]);
    }
    out += '"';
}

void appendJson(std::string& out, const Record& r, std::string_view logId) {
    out += "{\"rec\":";
    appendNumber(out, r.rec);
    out += ",\"log\":";
    appendJsonString(out, logId);
    if (r.isMsg) {
        out += ",\"time\":\"";
        out += r.timeText();
        out += "\",\"facility\":\"";
        out += kTrelFacilityNames[r.msg.iPriority >> 3];
        out += "\",\"severity\":\"";
        out += kTrelSeverityNames[r.msg.iPriority & 7];
        out += "\",\"priority\":";
        appendNumber(out, r.msg.iPriority);
        out += ",\"tag\":";
        appendJsonString(out, r.tag());
        if (r.msg.iPid >= 0) {
            out += ",\"pid\":";
            appendNumber(out, r.msg.iPid);
        }
    }
    out += ",\"message\":";
    appendJsonString(out, r.message());
    out += '}';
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
