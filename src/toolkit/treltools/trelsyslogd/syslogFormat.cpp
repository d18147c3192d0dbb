#include "syslogFormat.h"

#include <cstring>
#include <utility>

#include "trelMsg.h"

namespace trelsyslogd {

namespace {

constexpr size_t kTagScan = 256;    // a longer first word is text, not a tag
constexpr size_t kClaimScan = 32;   // same for what stands between [ and ]
constexpr size_t kClaimKept = 24;   // bytes of a claimed pid that are stored
constexpr int64_t kLastMicros = 253402300799999999;  // 9999-12-31T23:59:59.999999Z

const char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digit(char c) { return c >= '0' && c <= '9'; }

// "MMM DD HH:MM:SS " (DD may start with a space), 16 bytes.
bool classicTimestamp(const char* p, const char* end) {
    if (end - p < 16) return false;
    bool month = false;
    for (const char* m : kMonths) month = month || std::memcmp(p, m, 3) == 0;
    return month && p[3] == ' ' && (p[4] == ' ' || digit(p[4])) && digit(p[5]) && p[6] == ' ' && digit(p[7]) &&
           digit(p[8]) && p[9] == ':' && digit(p[10]) && digit(p[11]) && p[12] == ':' && digit(p[13]) &&
           digit(p[14]) && p[15] == ' ';
}

// A header field of RFC 5424: a non-empty run of bytes other than space,
// followed by one space.
bool field(const char*& p, const char* end, Span& out) {
    const char* start = p;
    while (p < end && *p != ' ') ++p;
    if (p == start || p == end) return false;
    out = {start, size_t(p - start)};
    ++p;
    return true;
}

bool nil(const Span& s) { return s.length == 1 && s.data[0] == '-'; }

// STRUCTURED-DATA: "-" or one or more [ID PARAM="VALUE" ...] elements, in
// whose quoted values a backslash escapes the next byte.
bool structuredData(const char*& p, const char* end, Span& out) {
    const char* start = p;
    if (p < end && *p == '-') {
        out = {p++, 1};
        return true;
    }
    if (p == end || *p != '[') return false;
    while (p < end && *p == '[') {
        bool quoted = false;
        for (++p;; ++p) {
            if (p >= end) return false;
            if (quoted) {
                if (*p == '\\') ++p;
                else if (*p == '"') quoted = false;
            } else if (*p == '"') {
                quoted = true;
            } else if (*p == ']') {
                break;
            }
        }
        ++p;
    }
    out = {start, size_t(p - start)};
    return true;
}

void setText(Parsed& out, const char* p, const char* end) {
    out.body[0] = {p, size_t(end - p)};
    out.bodyParts = 1;
}

bool parse5424(const char* p, const char* end, Parsed& out) {
    Span stamp, host, app, procid, msgid;
    if (!field(p, end, stamp)) return false;
    // "-" or a full date: anything else means the "1 " began a classic text.
    if (!nil(stamp) && !(stamp.length >= 10 && digit(stamp.data[0]) && digit(stamp.data[3]) && stamp.data[4] == '-'))
        return false;
    if (!field(p, end, host) || !field(p, end, app) || !field(p, end, procid) || !field(p, end, msgid)) return false;
    if (!nil(app)) out.tag = app;
    if (!nil(procid)) out.claimedPid = procid;
    out.bodyParts = 0;
    if (!nil(msgid)) out.body[out.bodyParts++] = msgid;
    Span sd;
    const char* sdStart = p;
    if (!structuredData(p, end, sd) || (p < end && *p != ' ')) {
        // Broken structured data: the rest is text, the header still holds.
        out.body[out.bodyParts++] = {sdStart, size_t(end - sdStart)};
        return true;
    }
    if (!nil(sd)) out.body[out.bodyParts++] = sd;
    if (p < end) ++p;
    if (end - p >= 3 && std::memcmp(p, "\xef\xbb\xbf", 3) == 0) p += 3;
    out.body[out.bodyParts++] = {p, size_t(end - p)};
    return true;
}

// "TAG: " or "TAG[PID]: " at p: the tag, the claim and where the text starts.
bool classicTag(const char* p, const char* end, Span& tag, Span& claim, const char*& text) {
    const char* q = p;
    while (q < end && *q != ' ' && *q != '[' && *q != ':' && size_t(q - p) < kTagScan) ++q;
    text = nullptr;
    if (q < end && *q == ':') {
        text = q + 1;
    } else if (q < end && *q == '[') {
        const char* r = q + 1;
        while (r < end && *r != ']' && *r != ' ' && *r != ':' && size_t(r - q) <= kClaimScan) ++r;
        if (r + 1 < end && *r == ']' && r[1] == ':') {
            claim = {q + 1, size_t(r - q - 1)};
            text = r + 2;
        }
    }
    if (text == nullptr) return false;
    if (text < end && *text == ' ') ++text;
    tag = {p, size_t(q - p)};
    return true;
}

void parseClassic(const char* p, const char* end, Parsed& out) {
    const char* text = nullptr;
    if (classicTimestamp(p, end)) {
        p += 16;
        // Relayed and some local senders put the host name after the time.
        if (!classicTag(p, end, out.tag, out.claimedPid, text)) {
            const char* host = p;
            while (host < end && *host != ' ' && size_t(host - p) < kTagScan) ++host;
            if (host < end && *host == ' ' && classicTag(host + 1, end, out.tag, out.claimedPid, text))
                p = host + 1;
        }
    } else {
        classicTag(p, end, out.tag, out.claimedPid, text);
    }
    // Without "TAG:" or "TAG[PID]:" all of it is text.
    setText(out, text != nullptr ? text : p, end);
}

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void appendOctal(std::string& out, unsigned char c) {
    const char esc[4] = {'#', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7))};
    out.append(esc, 4);
}

// Bytes of the UTF-8 sequence that starts at s[0], when it is one; else 1.
size_t utf8Unit(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    const size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 1;
    if (len > n) return 1;
    for (size_t i = 1; i < len; ++i)
        if ((s[i] & 0xc0) != 0x80) return 1;
    return len;
}

// One record: the prefix, the escaped line, cut to fit in maxRecord.
void appendLine(std::string& out, const std::string& prefix, const unsigned char* s, size_t n, bool forceCut,
                size_t maxRecord) {
    size_t need = 0;
    for (size_t i = 0; i < n; ++i) need += control(s[i]) ? 4 : 1;
    const bool cut = forceCut || prefix.size() + need > maxRecord;
    const size_t budget = cut ? maxRecord - prefix.size() - kCutMarkLength : need;
    out += prefix;
    size_t used = 0;
    for (size_t i = 0; i < n;) {
        if (control(s[i])) {
            if (used + 4 > budget) break;
            appendOctal(out, s[i]);
            used += 4;
            ++i;
            continue;
        }
        const size_t unit = s[i] < 0x80 ? 1 : utf8Unit(s + i, n - i);  // never split a character
        if (used + unit > budget) break;
        out.append(reinterpret_cast<const char*>(s + i), unit);
        used += unit;
        i += unit;
    }
    if (cut) out.append(kCutMark, kCutMarkLength);
    out += '\n';
}

// One record per line of body, trailing newlines and NULs dropped.
size_t appendLines(const std::string& prefix, std::string body, bool truncated, size_t maxRecord, std::string& out) {
    while (!body.empty() && (body.back() == '\n' || body.back() == '\0')) body.pop_back();
    const unsigned char* s = reinterpret_cast<const unsigned char*>(body.data());
    const size_t n = body.size();
    size_t records = 0;
    for (size_t start = 0;;) {
        const void* nl = std::memchr(s + start, '\n', n - start);
        const size_t stop = nl ? size_t(static_cast<const unsigned char*>(nl) - s) : n;
        appendLine(out, prefix, s + start, stop - start, truncated && nl == nullptr, maxRecord);
        ++records;
        if (nl == nullptr) break;
        start = stop + 1;
    }
    return records;
}

}  // namespace

void parseDatagram(const char* data, size_t length, Parsed& out) noexcept {
    out = Parsed{};
    const char* p = data;
    const char* end = data + length;
    bool havePri = false;
    if (p < end && *p == '<') {
        // Only "<0>" to "<191>", without leading zeros, is a PRI. Anything
        // else starting with '<' is a broken header: no part of it is
        // trusted, and all of it is kept as the text of a user.notice.
        const char* q = p + 1;
        int value = 0;
        while (q < end && digit(*q) && q - p <= 3) value = value * 10 + (*q++ - '0');
        const size_t digits = size_t(q - p - 1);
        if (digits == 0 || q == end || *q != '>' || (digits > 1 && p[1] == '0') || value > 191) {
            setText(out, data, end);
            return;
        }
        out.priority = value;
        p = q + 1;
        havePri = true;
    }
    if (havePri && end - p >= 2 && p[0] == '1' && p[1] == ' ') {
        Parsed attempt = out;
        if (parse5424(p + 2, end, attempt)) {
            out = attempt;
            return;
        }
    }
    parseClassic(p, end, out);
}

size_t formatRecords(const char* data, size_t length, bool truncated, const Origin& origin, size_t maxRecord,
                     std::string& out) {
    if (maxRecord < kMinRecordBytes) return 0;
    Parsed m;
    parseDatagram(data, length, m);

    char tag[64];
    size_t tagLength = trelSanitizeTag(m.tag.data, m.tag.length, tag);
    if (tagLength == 0) tag[tagLength++] = '-';  // the nil value of syslog
    const int32_t pid = origin.pid > 0 ? origin.pid : -1;
    int64_t micros = origin.micros;
    if (micros < 0 || micros > kLastMicros) micros = 0;
    char head[256];
    const size_t headLength = trelFormatMsgPrefix(head, sizeof head, micros, m.priority, tag, tagLength, pid);
    if (headLength == 0) return 0;
    std::string prefix(head, headLength);

    // The sender's own word for its pid stays visible when the kernel's differs.
    if (m.claimedPid.length > 0) {
        const std::string real = pid > 0 ? std::to_string(pid) : std::string();
        if (std::string(m.claimedPid.data, m.claimedPid.length) != real) {
            prefix += "[claimed ";
            const size_t kept = m.claimedPid.length < kClaimKept ? m.claimedPid.length : kClaimKept;
            for (size_t i = 0; i < kept; ++i) {
                const unsigned char c = static_cast<unsigned char>(m.claimedPid.data[i]);
                if (c > ' ' && c < 0x7f) prefix += char(c);
                else appendOctal(prefix, c);
            }
            prefix += "] ";
        }
    }

    std::string body;
    for (int i = 0; i < m.bodyParts; ++i) {
        if (i > 0) body += ' ';
        body.append(m.body[i].data, m.body[i].length);
    }
    return appendLines(prefix, std::move(body), truncated, maxRecord, out);
}

size_t formatText(int64_t micros, int priority, const char* tag, int32_t pid, const char* text, size_t length,
                  size_t maxRecord, std::string& out) {
    if (maxRecord < kMinRecordBytes) return 0;
    char head[256];
    const size_t headLength = trelFormatMsgPrefix(head, sizeof head, micros < 0 || micros > kLastMicros ? 0 : micros,
                                                  priority, tag, std::strlen(tag), pid > 0 ? pid : -1);
    if (headLength == 0) return 0;
    return appendLines(std::string(head, headLength), std::string(text, length), false, maxRecord, out);
}

}  // namespace trelsyslogd
