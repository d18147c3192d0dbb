// Temporary stand-in; see trelMsg.h.
#include "trelMsg.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {
// The position in each table is the numeric code, so the order must not change: priority 13 is
// facility 13 >> 3 = 1 (user) and severity 13 & 7 = 5 (notice).
const char* const kFac[24] = {"kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
                              "uucp", "cron", "authpriv", "ftp", "ntp", "audit", "alert", "clock",
                              "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
const char* const kSev[8] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
// The sanitizer and the parser share this test, so a non-empty sanitized tag is one the parser
// accepts; '[' and ':' are excluded because they end a tag.
bool tagByte(unsigned char c) { return c > ' ' && c < 0x7f && c != '[' && c != ':'; }
}  // namespace

// Replaces bytes one for one and adds no NUL, so out needs room for up to 48 bytes and callers
// must use the returned length.
size_t trelSanitizeTag(const char* in, size_t length, char* out) noexcept {
    if (in == nullptr) return 0;
    if (length > 48) length = 48;
    for (size_t i = 0; i < length; ++i) out[i] = tagByte((unsigned char)in[i]) ? in[i] : '_';
    return length;
}

size_t trelFormatMsgPrefix(char* out, size_t size, int64_t micros, int priority, const char* tag,
                           size_t tagLength, int32_t pid) noexcept {
    // 191 is 23 * 8 + 7, the last entry of both tables; a larger priority would index past them.
    if (priority < 0 || priority > 191 || tagLength < 1 || tagLength > 48) return 0;
    time_t s = time_t(micros / 1000000);
    struct tm tm;
    gmtime_r(&s, &tm);
    char buf[256];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ %s.%s %.*s", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(micros % 1000000),
                          kFac[priority >> 3], kSev[priority & 7], int(tagLength), tag);
    if (pid >= 0) n += std::snprintf(buf + n, sizeof buf - size_t(n), "[%d]", int(pid));
    n += std::snprintf(buf + n, sizeof buf - size_t(n), ": ");
    // A prefix that does not fit is refused whole, with out untouched; one of exactly size bytes
    // fits, as no NUL is written.
    if (size_t(n) > size) return 0;
    std::memcpy(out, buf, size_t(n));
    return size_t(n);
}

// Starts by presenting the whole record as text with priority -1, and fills in the header fields
// only after every check has passed. A return of 0 thus leaves a usable message. The pointers
// refer into r, which must outlive m.
extern "C" int trel_parse_msg(const char* r, size_t len, TrelMsg* m) {
    *m = TrelMsg{0, -1, nullptr, 0, -1, r, len};
    if (len > 0 && r[len - 1] == '\n') m->iTextLength = --len;
    // The timestamp takes bytes 0 to 26 with 'Z' last, then a space, so the facility starts at 28.
    if (len < 30 || r[27] != ' ' || r[26] != 'Z') return 0;
    struct tm tm {};
    int us = 0;
    if (std::sscanf(r, "%4d-%2d-%2dT%2d:%2d:%2d.%6d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &us) != 7)
        return 0;
    // timegm wants years since 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    size_t at = 28;
    const char* dot = static_cast<const char*>(std::memchr(r + at, '.', len - at));
    const char* sp = dot ? static_cast<const char*>(std::memchr(dot, ' ', len - size_t(dot - r))) : nullptr;
    if (!sp) return 0;
    int fac = -1, sev = -1;
    // Lengths are compared first, so "auth" does not match "authpriv".
    for (int i = 0; i < 24; ++i)
        if (size_t(dot - (r + at)) == std::strlen(kFac[i]) && !std::memcmp(r + at, kFac[i], size_t(dot - (r + at)))) fac = i;
    for (int i = 0; i < 8; ++i)
        if (size_t(sp - dot - 1) == std::strlen(kSev[i]) && !std::memcmp(dot + 1, kSev[i], size_t(sp - dot - 1))) sev = i;
    if (fac < 0 || sev < 0) return 0;
    at = size_t(sp - r) + 1;
    size_t t = at;
    while (t < len && tagByte((unsigned char)r[t])) ++t;
    if (t == at || t - at > 48) return 0;
    int32_t pid = -1;
    size_t e = t;
    if (e < len && r[e] == '[') {
        // Wider than the pid, so the digit that passes the 32-bit limit still fits and is caught
        // below.
        int64_t v = 0;
        size_t d = ++e;
        while (e < len && r[e] >= '0' && r[e] <= '9' && v <= 2147483647) v = v * 10 + (r[e++] - '0');
        if (e == d || e >= len || r[e] != ']' || v > 2147483647) return 0;
        pid = int32_t(v);
        ++e;
    }
    // Both bytes after the tag or pid are required, but the text behind them may be empty.
    if (e + 2 > len || r[e] != ':' || r[e + 1] != ' ') return 0;
    m->iTimeMicros = int64_t(timegm(&tm)) * 1000000 + us;
    m->iPriority = fac * 8 + sev;
    m->pTag = r + at;
    m->iTagLength = t - at;
    m->iPid = pid;
    m->pText = r + e + 2;
    m->iTextLength = len - e - 2;
    return 1;
}
