#include "jsonOut.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "trelMsg.h"

namespace treltools {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// What each byte becomes when it needs more than itself: the short escapes,
// \u00XX for other control bytes and for a byte of invalid UTF-8. Six bytes
// of text and a length, copied whole.
struct Escape {
    char text[6];
    unsigned char length;
};
constexpr std::array<Escape, 256> makeEscapes() {
    std::array<Escape, 256> t{};
    for (int c = 0; c < 256; ++c) {
        Escape& e = t[size_t(c)];
        const char shortForm = c == '"' ? '"' : c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r'
                             : c == '\t' ? 't' : c == '\b' ? 'b' : c == '\f' ? 'f' : '\0';
        e.text[0] = '\\';
        if (shortForm != '\0') {
            e.text[1] = shortForm;
            e.length = 2;
        } else {
            e.text[1] = 'u';
            e.text[2] = e.text[3] = '0';
            e.text[4] = kHex[c >> 4];
            e.text[5] = kHex[c & 15];
            e.length = 6;
        }
    }
    return t;
}
constexpr std::array<Escape, 256> kEscapes = makeEscapes();

// A byte that cannot go out as it is: below 0x20, '"', '\\', or 0x80 and
// above (which may begin valid UTF-8).
constexpr bool plainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

#if defined(__SSE2__)
// The bytes of a 16-byte block that need a look, one bit each.
inline unsigned specialMask(__m128i v) {
    // A signed compare: bytes of 0x80 and above are negative, below 0x20.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return unsigned(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, slash))));
}
#endif

constexpr std::array<bool, 256> makePlain() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[size_t(c)] = plainAscii((unsigned char)c);
    return t;
}
constexpr std::array<bool, 256> kPlain = makePlain();

// Copies the run of plain bytes at the start of [p, p + n) to out; returns
// its length. Sixteen bytes a step: a whole block is stored as it is (out
// has room for six bytes a byte of what remains), and the block holding the
// first special byte gives the run's end by one count of zero bits. The
// last bytes are the last block read again, overlapping; a text shorter
// than a block (a tag, mostly) goes through the table.
size_t copyPlainRun(const unsigned char* p, size_t n, char* out) {
#if defined(__SSE2__)
    if (n < 16) {
        size_t i = 0;
        while (i < n && kPlain[p[i]]) {
            out[i] = char(p[i]);
            ++i;
        }
        return i;
    }
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned mask = specialMask(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        if (mask != 0) return i + unsigned(__builtin_ctz(mask));
    }
    if (i == n) return n;
    // Bytes [n - 16, i) are plain and already out as they are.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
    const unsigned mask = specialMask(v) >> (16 - (n - i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), v);
    return mask != 0 ? i + unsigned(__builtin_ctz(mask)) : n;
#else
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
    for (; i < n && kPlain[p[i]]; ++i) out[i] = char(p[i]);
    return i;
#endif
}

char* escapeByte(char* p, unsigned char c) {
    const Escape& e = kEscapes[c];
    std::memcpy(p, e.text, 6);
    return p + e.length;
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

constexpr std::array<char, 200> makePairs() {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[size_t(2 * i)] = char('0' + i / 10);
        t[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return t;
}
constexpr std::array<char, 200> kPairs = makePairs();

// Decimal digits of u: from its bit length, corrected by one compare.
size_t digitCount(uint64_t u) {
    u |= 1;  // zero has a digit; setting the low bit never crosses a power of ten
    static constexpr uint64_t kPowers[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
        10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
        10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
        100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};
    const unsigned bits = 64 - unsigned(__builtin_clzll(u));
    const size_t guess = (size_t(bits) * 1233) >> 12;  // floor(bits * log10(2))
    return guess + (u >= kPowers[guess]);
}

char* writeNumber(char* p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        v = -v;  // never INT64_MIN here: record numbers, pids, priorities
    }
    uint64_t u = uint64_t(v);
    const size_t digits = digitCount(u);
    char* e = p + digits;
    // Two digits a step from the end.
    while (u >= 100) {
        e -= 2;
        std::memcpy(e, &kPairs[size_t(u % 100) * 2], 2);
        u /= 100;
    }
    if (u >= 10) std::memcpy(e - 2, &kPairs[size_t(u) * 2], 2);
    else e[-1] = char('0' + u);
    return p + digits;
}


// A record parsed at the point of writing it: a Record's fields without
// their initial values, which the parse overwrites anyway. Kept local, its
// fields stay in registers, and what a format does not use (the pid's or
// the fraction's value) is never computed.
struct ParsedRecord {
    uint32_t rec;
    std::string_view text;
    bool isMsg;
    TrelMsg msg;
    int64_t secondMicros;  // of a message record: its time to the second, from the cache

    std::string_view message() const { return {msg.pText, msg.iTextLength}; }
    std::string_view tag() const { return {msg.pTag, msg.iTagLength}; }
};

// Whether a message record names a pid: for a record parsed here, where its
// message begins, so that the parse need not compute the pid's value.
inline bool hasPid(const Record& r) { return r.msg.iPid >= 0; }
inline bool hasPid(const ParsedRecord& r) { return r.msg.pText != r.msg.pTag + r.msg.iTagLength + 2; }
// The pid's value, where the digits' text will not do: for a record parsed
// here, read again from its digits.
inline int64_t pidOf(const Record& r) { return r.msg.iPid; }
inline int64_t pidOf(const ParsedRecord& r) {
    int64_t v = 0;
    for (const char* d = r.msg.pTag + r.msg.iTagLength + 1; d < r.msg.pText - 3; ++d) v = v * 10 + (*d - '0');
    return v;
}

__attribute__((always_inline)) inline void parseInto(ParsedRecord& r, uint32_t rec, const char* bytes, size_t length,
                                                     TrelMsgTimeCache* cache) {
    r.isMsg = trelParseMsg(bytes, length, &r.msg, cache) == 1;
    r.secondMicros = cache->secondMicros;
    if (length > 0 && bytes[length - 1] == '\n') --length;
    r.rec = rec;
    r.text = std::string_view(bytes, length);
}

// A message record's pid as the record writes it, copied where it has no
// leading zero (the record holds it whole: "[" digits "]: "), else as the
// number it is.
// True when the fields lie in the record's text, as parseRecord leaves
// them: only then are bytes around them read.
// A record parsed here has them there by construction.
template <class R>
inline bool fieldsInText(const R& r) {
    if constexpr (std::is_same_v<R, ParsedRecord>) return true;
    return r.msg.pTag >= r.text.data() && r.msg.pText <= r.text.data() + r.text.size() &&
           r.msg.pTag + r.msg.iTagLength <= r.msg.pText;
}

// True when the short line's "TAG[PID]: MESSAGE" is the record's own tail:
// the fields as parseRecord leaves them, and a pid without leading zeros.
template <class R>
inline bool tailAsStored(const R& r) {
    const char* digits = r.msg.pTag + r.msg.iTagLength + 1;
    // A record parsed here: its message ends the record, and a pid has
    // a digit at least.
    if constexpr (std::is_same_v<R, ParsedRecord>) return !hasPid(r) || digits[0] != '0' || r.msg.pText - digits == 4;
    if (!fieldsInText(r) || r.msg.pText + r.msg.iTextLength != r.text.data() + r.text.size()) return false;
    if (!hasPid(r)) return r.msg.pText == r.msg.pTag + r.msg.iTagLength + 2;
    return r.msg.pText - digits >= 4 && (digits[0] != '0' || r.msg.pText - digits == 4);
}

template <class R>
inline char* writePid(char* p, const R& r, bool inText) {
    if (!inText) return writeNumber(p, pidOf(r));
    const char* digits = r.msg.pTag + r.msg.iTagLength + 1;
    const size_t n = size_t(r.msg.pText - 3 - digits);
    // A record parsed here holds one digit at least.
    const bool atLeastOne = std::is_same_v<R, ParsedRecord> || r.msg.pText - digits >= 4;
    if (!atLeastOne || n > 10 || (digits[0] == '0' && n > 1)) return writeNumber(p, pidOf(r));
    const char* const recordEnd = r.text.data() + r.text.size();
    if (recordEnd - digits >= 16) std::memcpy(p, digits, 16);  // one store; the line has room
    else std::memcpy(p, digits, n);
    return p + n;
}

// A tag as a JSON string: a tag holds no control byte nor any byte of 0x7f
// and above, so a tag of up to 16 bytes that the record holds 16 bytes from
// is one load, one test for '"' and '\\', and one store.
template <class R>
inline char* writeTag(char* p, const R& r, bool inText) {
#if defined(__SSE2__)
    const size_t n = r.msg.iTagLength;
    const char* const recordEnd = r.text.data() + r.text.size();
    if (n <= 16 && inText && recordEnd - r.msg.pTag >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.msg.pTag));
        const unsigned special = unsigned(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))));
        if ((special & ((1u << n) - 1)) == 0) {
            *p = '"';
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), v);
            p[n + 1] = '"';
            return p + n + 2;
        }
    }
#else
    (void)inText;
#endif
    return writeJsonString(p, r.tag());
}

// What follows the time for each priority, made once:
// ","facility":"daemon","severity":"err","priority":27,"tag":  One fixed-size
// copy (the bound leaves room for the whole entry) in place of six pieces.
struct PriorityText {
    char text[kTrelMaxPriority + 1][72];
    unsigned char length[kTrelMaxPriority + 1];
};
constexpr PriorityText makePriorityTexts() {
    PriorityText t{};
    for (int pri = 0; pri <= kTrelMaxPriority; ++pri) {
        size_t n = 0;
        auto put = [&](const char* s) {
            for (size_t k = 0; s[k] != '\0'; ++k) t.text[pri][n++] = s[k];
        };
        put("\",\"facility\":\"");
        put(kTrelFacilityNames[pri >> 3]);
        put("\",\"severity\":\"");
        put(kTrelSeverityNames[pri & 7]);
        put("\",\"priority\":");
        if (pri >= 100) t.text[pri][n++] = char('0' + pri / 100);
        if (pri >= 10) t.text[pri][n++] = char('0' + pri / 10 % 10);
        t.text[pri][n++] = char('0' + pri % 10);
        put(",\"tag\":");
        t.length[pri] = (unsigned char)n;
    }
    return t;
}
constexpr PriorityText kPriorityTexts = makePriorityTexts();

// n bytes from a record's tail to a line that has room for 16 more: blocks
// of 16 without a call, the last one ending at the tail's end so that
// nothing past the record is read.
inline void copyTail(char* out, const char* from, size_t n) {
    if (n < 16) {
        std::memcpy(out, from, n);
        return;
    }
    size_t i = 0;
    for (; i + 16 < n; i += 16) std::memcpy(out + i, from + i, 16);
    std::memcpy(out + n - 16, from + n - 16, 16);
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

void appendJson(std::string& out, const Record& r, std::string_view logId) {
    std::string quoted;
    appendJsonString(quoted, logId);
    const size_t at = out.size();
    out.resize(at + jsonBound(r, logId));
    out.resize(size_t(writeJson(out.data() + at, r, quoted, true) - out.data()));
}

namespace {

// A message of 16 bytes or more that needs no escape (the usual one), in
// blocks of 16 without a call; any other through writeJsonString, afresh.
inline char* writeMessage(char* out, std::string_view bytes) {
#if defined(__SSE2__)
    const size_t n = bytes.size();
    if (n >= 16) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        for (size_t i = 0; i + 16 < n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            if (specialMask(v) != 0) return writeJsonString(out, bytes);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + i), v);
        }
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        if (specialMask(v) == 0) {
            out[0] = '"';
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 + n - 16), v);
            out[n + 1] = '"';
            return out + n + 2;
        }
    }
#endif
    return writeJsonString(out, bytes);
}

// The members after "log", to the closing brace.
template <class R>
__attribute__((always_inline)) inline char* writeJsonFields(char* p, const R& r) {
    if (r.isMsg) {
        p = lit(p, ",\"time\":\"");
        std::memcpy(p, r.text.data(), kTrelMsgTimeLength);
        p += kTrelMsgTimeLength;
        std::memcpy(p, kPriorityTexts.text[r.msg.iPriority], sizeof kPriorityTexts.text[0]);
        p += kPriorityTexts.length[r.msg.iPriority];
        const bool inText = fieldsInText(r);
        p = writeTag(p, r, inText);
        if (hasPid(r)) {
            p = lit(p, ",\"pid\":");
            p = writePid(p, r, inText);
        }
    }
    p = lit(p, ",\"message\":");
    p = writeMessage(p, r.message());
    *p++ = '}';
    return p;
}

}  // namespace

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
    return writeJsonFields(p, r);
}

void JsonFormat::setLogId(std::string_view logId) {
    if (!quoted_.empty() && logId == logId_) return;
    logId_ = logId;
    quoted_.clear();
    appendJsonString(quoted_, logId);
    std::memset(quotedText_, 0, sizeof quotedText_);
    if (quoted_.size() <= sizeof quotedText_) std::memcpy(quotedText_, quoted_.data(), quoted_.size());
}

template <class R>
__attribute__((always_inline)) inline char* JsonFormat::writeInline(char* p, const R& r) {
    // Stores of 16 and 64 bytes: the bound's fixed part leaves room for them.
    p = lit(p, "{\"rec\":");
    // The last number's text goes out first, then the digits that change
    // are stored in both places a byte at a time: a wide load of bytes just
    // stored narrow would wait for them.
    const uint32_t rec = r.rec;
    std::memcpy(p, recText_, sizeof recText_);
    size_t i = 0;
    // Counting up stops at the last number; 0 after it is written afresh.
    if (haveRec_ && rec == rec_ + 1 && rec != 0) {
        i = recLength_;
        while (i > 0 && recText_[i - 1] == '9') p[i - 1] = recText_[i - 1] = '0', --i;
        if (i > 0) p[i - 1] = ++recText_[i - 1];
    }
    if (i == 0) {
        recLength_ = (unsigned char)(writeNumber(recText_, rec) - recText_);
        std::memcpy(p, recText_, sizeof recText_);
    }
    rec_ = rec;
    haveRec_ = true;
    p += recLength_;
    p = lit(p, ",\"log\":");
    if (quoted_.size() <= 32) std::memcpy(p, quotedText_, 32);  // a usual id: two stores
    else if (quoted_.size() <= sizeof quotedText_) std::memcpy(p, quotedText_, sizeof quotedText_);
    else std::memcpy(p, quoted_.data(), quoted_.size());
    p += quoted_.size();
    return writeJsonFields(p, r);
}

char* JsonFormat::write(char* p, const Record& r) { return writeInline(p, r); }

char* JsonFormat::writeRecords(char* p, char* end, const TrelCursorRecord* records, size_t count, size_t& done,
                               TrelMsgTimeCache* cache) {
    TrelMsgTimeCache own;
    if (cache == nullptr) cache = &own;
    const size_t fixed = 1 + boundOfBytes(0);  // the bound's part that the record's length does not change
    size_t i = 0;
    for (; i < count && size_t(end - p) >= fixed + 6 * records[i].length; ++i) {
        ParsedRecord r;
        parseInto(r, records[i].rec, records[i].text, records[i].length, cache);
        p = writeInline(p, r);
        *p++ = '\n';
    }
    done = i;
    return p;
}

void ShortFormat::append(std::string& out, const Record& r) {
    const size_t at = out.size();
    out.resize(at + shortBound(r));
    out.resize(size_t(write(out.data() + at, r) - out.data()));
}

void ShortFormat::newSecond(int64_t secs) {
    const int64_t minute = secs >= 0 ? secs / 60 : -((-secs + 59) / 60);
    if (minute != cachedMinute_) {
        const time_t t = time_t(secs);
        struct tm tm;
        offsetSeconds_ = localtime_r(&t, &tm) != nullptr ? tm.tm_gmtoff : 0;
        cachedMinute_ = minute;
    }
    const int64_t local = secs + offsetSeconds_;
    // "YYYY-MM-DD HH:MM:" once a local minute.
    const int64_t localMinute = local >= 0 ? local / 60 : -((-local + 59) / 60);
    if (localMinute != prefixMinute_) {
        const int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
        const int64_t sod = local - days * 86400;
        int64_t year;
        unsigned month, day;
        trelCivilFromDays(days, &year, &month, &day);
        char* t = prefix_;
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
        prefixMinute_ = localMinute;
    }
    std::memcpy(second_, prefix_, 17);
    put2(second_ + 17, unsigned(local - localMinute * 60));
    second_[19] = '.';
    secondMicros_ = secs * 1000000;
    haveSecond_ = true;
}

template <class R>
__attribute__((always_inline)) inline char* ShortFormat::writeInline(char* p, const R& r) {
    if (!r.isMsg) {
        std::memcpy(p, r.text.data(), r.text.size());
        return p + r.text.size();
    }
    // A record parsed here comes with its second, from the parse's cache,
    // and holds the time it was parsed from: its milliseconds are the
    // fraction's first three digits.
    constexpr bool kFromText = std::is_same_v<R, ParsedRecord>;
    const char* const time = r.text.data();
    if constexpr (kFromText) {
        if (!haveSecond_ || r.secondMicros != secondMicros_) newSecond(r.secondMicros / 1000000);
    } else if (const int64_t micros = r.msg.iTimeMicros;
               !haveSecond_ || uint64_t(micros) - uint64_t(secondMicros_) >= 1000000u) {
        newSecond(micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000));
    }
    const int severity = r.msg.iPriority & 7;
    const char* sgr = nullptr;
    size_t sgrLength = 0;
    if (color_) {
        if (severity <= 3) sgr = "\x1b[1;31m", sgrLength = 7;
        else if (severity == 4) sgr = "\x1b[33m", sgrLength = 5;
        else if (severity == 5) sgr = "\x1b[1m", sgrLength = 4;
        else if (severity == 7) sgr = "\x1b[2m", sgrLength = 4;
    }
    if (sgr) {
        std::memcpy(p, sgr, sgrLength);
        p += sgrLength;
    }
    std::memcpy(p, second_, 20);
    if constexpr (kFromText) {
        std::memcpy(p + 20, time + 20, 4);  // then a digit of no use, which the space overwrites
    } else {
        const unsigned ms = unsigned(uint64_t(r.msg.iTimeMicros) - uint64_t(secondMicros_)) / 1000;
        p[20] = char('0' + ms / 100);
        std::memcpy(p + 21, &kPairs[size_t(ms % 100) * 2], 2);
    }
    p[23] = ' ';
    p += 24;
    const char* const recordEnd = r.text.data() + r.text.size();
    if (tailAsStored(r)) {
        // "TAG[PID]: MESSAGE" as the record holds it: one copy.
        const size_t n = size_t(recordEnd - r.msg.pTag);
        copyTail(p, r.msg.pTag, n);
        p += n;
        if (sgr) p = lit(p, "\x1b[0m");
        return p;
    }
    // A tag of up to 16 bytes in one store where the record holds 16 bytes
    // from it (the line is shorter than the record up to there: room).
    if (r.msg.iTagLength <= 16 && fieldsInText(r) && recordEnd - r.msg.pTag >= 16) std::memcpy(p, r.msg.pTag, 16);
    else std::memcpy(p, r.msg.pTag, r.msg.iTagLength);
    p += r.msg.iTagLength;
    if (hasPid(r)) {
        *p++ = '[';
        p = writePid(p, r, fieldsInText(r));
        *p++ = ']';
    }
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, r.msg.pText, r.msg.iTextLength);
    p += r.msg.iTextLength;
    if (sgr) p = lit(p, "\x1b[0m");
    return p;
}

char* ShortFormat::write(char* p, const Record& r) { return writeInline(p, r); }

char* ShortFormat::writeRecords(char* p, char* end, const TrelCursorRecord* records, size_t count, size_t& done,
                                TrelMsgTimeCache* cache) {
    TrelMsgTimeCache own;
    if (cache == nullptr) cache = &own;
    size_t i = 0;
    for (; i < count && size_t(end - p) >= records[i].length + 17; ++i) {
        ParsedRecord r;
        parseInto(r, 0, records[i].text, records[i].length, cache);
        p = writeInline(p, r);
        *p++ = '\n';
    }
    done = i;
    return p;
}

bool wantColor(int fd, bool noColorOption) {
    if (noColorOption) return false;
    const char* env = std::getenv("NO_COLOR");
    if (env != nullptr && env[0] != '\0') return false;
    return isatty(fd) == 1;
}

}  // namespace treltools
