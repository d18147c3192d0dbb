// Message records: "TIME FACILITY.SEVERITY TAG[PID]: MESSAGE" as the text of
// an ordinary record. The formatter and parser here are pure (no clock, no
// locale, no allocation) and inline, so that the library, its tests and every
// command share one copy of the rules whichever library they link. Nothing
// here is exported from the shared library.
#ifndef TREL_MSG_H
#define TREL_MSG_H

#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "trel.h"

#ifndef TREL_INTERNAL
#define TREL_INTERNAL __attribute__((visibility("hidden")))
#endif

// syslog(3) facility names, by facility number (priority >> 3).
inline constexpr const char* kTrelFacilityNames[24] = {
    "kern", "user",     "mail", "daemon", "auth",  "syslog", "lpr",    "news",
    "uucp", "cron",     "authpriv", "ftp", "ntp", "audit",  "alert",  "clock",
    "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"};
// Severity names, by severity number (priority & 7): 0 is the most severe.
inline constexpr const char* kTrelSeverityNames[8] = {"emerg", "alert",  "crit", "err",
                                                      "warning", "notice", "info", "debug"};

inline constexpr int kTrelNumFacilities = 24;
inline constexpr int kTrelMaxPriority = kTrelNumFacilities * 8 - 1;  // 191: local7.debug
// "2026-12-23T17:00:00.123456Z"
inline constexpr size_t kTrelMsgTimeLength = 27;
inline constexpr size_t kTrelMsgTagMax = 48;
// Longest prefix: time, "authpriv.warning", a 48-byte tag, "[2147483647]", ": ".
inline constexpr size_t kTrelMsgPrefixMax = kTrelMsgTimeLength + 1 + 16 + 1 + kTrelMsgTagMax + 12 + 2;

// Printable ASCII other than space, '[' and ':'.
inline constexpr bool trelIsTagByte(unsigned char c) noexcept {
    return c > ' ' && c < 0x7f && c != '[' && c != ':';
}

// Writes the 27 characters of the UTC time `micros` after the epoch; false
// (nothing written) outside the years 0000 to 9999.
TREL_INTERNAL inline bool trelFormatMsgTime(char* out, int64_t micros) noexcept;
// The date and minute of the last time read, for a reader that parses many
// records in a row: the records of one minute share their first 16 bytes,
// and only the seconds behind them need reading again.
struct TrelMsgTimeCache {
    bool valid = false;
    uint64_t head[2] = {0, 0};  // "YYYY-MM-DDTHH:MM", checked when stored
    int64_t minuteMicros = 0;
    // "HH:MM:SS" (bytes 11 to 18) and its second: records of one second
    // come in runs, and then only the fraction is read.
    uint64_t second = 0;
    int64_t secondMicros = 0;
};

// Reads exactly 27 characters of that form with every field in range; with
// a cache, through it.
TREL_INTERNAL inline bool trelParseMsgTime(const char* in, int64_t* micros, TrelMsgTimeCache* cache = nullptr) noexcept;

// Writes "TIME FAC.SEV TAG[PID]: " ("[PID]" left out when pid < 0); the tag
// must already be valid (1 to 48 tag bytes). Returns the bytes written, or 0
// when size is too small, the priority lies outside 0 to 191, the tag is
// invalid or the time cannot be written. No NUL is added.
TREL_INTERNAL inline size_t trelFormatMsgPrefix(char* out, size_t size, int64_t micros, int priority,
                                                const char* tag, size_t tagLength, int32_t pid) noexcept;

// Makes a valid tag of arbitrary bytes: the first 48 kept, every byte that a
// tag may not hold replaced by '_'. out holds at least 48 bytes; returns the
// length written, 0 for an empty (or null) input.
TREL_INTERNAL inline size_t trelSanitizeTag(const char* in, size_t length, char* out) noexcept;

// The parser behind trel_parse_msg: 1 for a message record, 0 (a plain
// record, or a null argument) otherwise; msg filled as trel_parse_msg says.
TREL_INTERNAL inline int trelParseMsg(const char* record, size_t length, TrelMsg* msg,
                                      TrelMsgTimeCache* cache = nullptr) noexcept;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
TREL_INTERNAL inline int64_t trelDaysFromCivil(int64_t year, unsigned month, unsigned day) noexcept;
TREL_INTERNAL inline void trelCivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) noexcept;

// ---- Definitions ----------------------------------------------------------

namespace trel_msg_detail {

inline constexpr int64_t kMicrosPerSecond = 1000000;
inline constexpr int64_t kSecondsPerDay = 86400;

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

inline constexpr size_t nameLength(const char* s) noexcept {
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

template <size_t Count>
struct NameLengths {
    unsigned char length[Count];
};

template <size_t Count>
inline constexpr NameLengths<Count> lengthsOf(const char* const (&names)[Count]) noexcept {
    NameLengths<Count> out{};
    for (size_t i = 0; i < Count; ++i) out.length[i] = (unsigned char)nameLength(names[i]);
    return out;
}

inline constexpr NameLengths<24> kFacilityLengths = lengthsOf(kTrelFacilityNames);
inline constexpr NameLengths<8> kSeverityLengths = lengthsOf(kTrelSeverityNames);

// The index of the name in `names` that equals [p, p + n), or -1.
template <size_t Count>
inline int findName(const char* const (&names)[Count], const NameLengths<Count>& lengths, const char* p,
                    size_t n) noexcept {
    for (size_t i = 0; i < Count; ++i)
        if (lengths.length[i] == n && names[i][0] == p[0] && std::memcmp(names[i], p, n) == 0) return int(i);
    return -1;
}

// The first c in the next `limit` bytes before end, or null (a name is short:
// a loop beats a call).
inline const char* findByte(const char* p, const char* end, char c, size_t limit) noexcept {
    for (size_t i = 0; i < limit && p + i < end; ++i)
        if (p[i] == c) return p + i;
    return nullptr;
}

// Names of at most eight bytes as little-endian words, zero-padded, found
// by a multiplicative hash that a constexpr search makes collision-free:
// one multiply and one compare for the name, not a scan of the table.
inline uint64_t load64(const char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

// The byte index of the first byte of v equal to c, or 8.
inline unsigned firstByte(uint64_t v, unsigned char c) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    const uint64_t x = v ^ (kOnes * c);
    // Exact for the lowest zero byte (borrows only travel upwards from it).
    const uint64_t zero = (x - kOnes) & ~x & kHigh;
    return zero == 0 ? 8u : unsigned(__builtin_ctzll(zero)) / 8;
}

// The low n bytes of v (n at most 8): one mask from a table, no branch.
inline constexpr uint64_t kLowByteMasks[9] = {0, 0xff, 0xffff, 0xffffff, 0xffffffff, 0xffffffffffull,
                                              0xffffffffffffull, 0xffffffffffffffull, ~0ull};
inline uint64_t lowBytes(uint64_t v, unsigned n) noexcept { return v & kLowByteMasks[n]; }

// Each slot holds its name's word and length itself (an empty one length
// 0, which no name has): one load and one compare for a look-up.
template <size_t Count>
struct NameHash {
    struct Slot {
        uint64_t word;
        uint32_t length;
        int32_t index;
    };
    uint64_t multiplier;
    Slot slot[64];
    static constexpr unsigned of(uint64_t w, uint64_t m) { return unsigned((w * m) >> 58); }
};

template <size_t Count>
constexpr NameHash<Count> nameHash(const char* const (&names)[Count]) {
    NameHash<Count> h{};
    uint64_t word[Count] = {};
    uint32_t length[Count] = {};
    for (size_t i = 0; i < Count; ++i) {
        uint64_t w = 0;
        size_t k = 0;
        for (; names[i][k] != '\0'; ++k) w |= uint64_t((unsigned char)names[i][k]) << (8 * k);
        word[i] = w;
        length[i] = uint32_t(k);
    }
    for (uint64_t m = 0x9e3779b97f4a7c15ull;; m = m * 6364136223846793005ull + 1442695040888963407ull) {
        for (auto& s : h.slot) s = {0, 0, -1};
        bool clash = false;
        for (size_t i = 0; i < Count && !clash; ++i) {
            auto& s = h.slot[NameHash<Count>::of(word[i], m | 1)];
            clash = s.length != 0;
            s = {word[i], length[i], int32_t(i)};
        }
        if (!clash) {
            h.multiplier = m | 1;
            return h;
        }
    }
}

inline constexpr NameHash<24> kFacilityHash = nameHash(kTrelFacilityNames);
inline constexpr NameHash<8> kSeverityHash = nameHash(kTrelSeverityNames);

template <size_t Count>
inline int hashedName(const NameHash<Count>& h, uint64_t word, unsigned length) noexcept {
    // The length too: a NUL in the text would pad a shorter name's word.
    const auto& s = h.slot[NameHash<Count>::of(word, h.multiplier)];
    return ((s.word ^ word) | (s.length ^ length)) == 0 ? s.index : -1;
}

// The 27 bytes of "YYYY-MM-DDTHH:MM:SS.ffffffZ" checked in four words: the
// separators exactly, every other byte a digit.
inline uint64_t shapeFaults(uint64_t w, uint64_t pattern, uint64_t digits, uint64_t used) noexcept {
    const uint64_t t = (w ^ pattern) & used;
    // Digits become 0 to 9 and separators 0; then + 6 leaves a digit below
    // 16, with no carry between bytes once the first test found nothing.
    return (t & ((digits & 0xf0f0f0f0f0f0f0f0ull) | (~digits & used))) |
           ((t + (digits & 0x0606060606060606ull)) & digits & 0xf0f0f0f0f0f0f0f0ull);
}

inline bool timeShape(const char* p) noexcept {
    // A plain record mostly fails in its first word: no need for the rest.
    if (shapeFaults(load64(p), 0x2d30302d30303030ull, 0x00ffff00ffffffffull, ~0ull) != 0) return false;
    const uint64_t last = uint64_t((unsigned char)p[24]) | uint64_t((unsigned char)p[25]) << 8 |
                          uint64_t((unsigned char)p[26]) << 16;
    return (shapeFaults(load64(p + 8), 0x30303a3030543030ull, 0xffff00ffff00ffffull, ~0ull) |
            shapeFaults(load64(p + 16), 0x303030302e30303aull, 0xffffffff00ffff00ull, ~0ull) |
            shapeFaults(last, 0x00000000005a3030ull, 0x000000000000ffffull, 0x0000000000ffffffull)) == 0;
}

inline unsigned dec2(const char* p) noexcept { return unsigned(p[0] - '0') * 10 + unsigned(p[1] - '0'); }

}  // namespace trel_msg_detail


inline int64_t trelDaysFromCivil(int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline void trelCivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) noexcept {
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

inline bool trelFormatMsgTime(char* out, int64_t micros) noexcept {
    const int64_t secs = trel_msg_detail::floorDiv(micros, trel_msg_detail::kMicrosPerSecond);
    const int64_t frac = micros - secs * trel_msg_detail::kMicrosPerSecond;
    const int64_t days = trel_msg_detail::floorDiv(secs, trel_msg_detail::kSecondsPerDay);
    const int64_t sod = secs - days * trel_msg_detail::kSecondsPerDay;
    int64_t y;
    unsigned m, d;
    trelCivilFromDays(days, &y, &m, &d);
    if (y < 0 || y > 9999) return false;
    trel_msg_detail::put2(out, unsigned(y / 100));
    trel_msg_detail::put2(out + 2, unsigned(y % 100));
    out[4] = '-';
    trel_msg_detail::put2(out + 5, m);
    out[7] = '-';
    trel_msg_detail::put2(out + 8, d);
    out[10] = 'T';
    trel_msg_detail::put2(out + 11, unsigned(sod / 3600));
    out[13] = ':';
    trel_msg_detail::put2(out + 14, unsigned(sod / 60 % 60));
    out[16] = ':';
    trel_msg_detail::put2(out + 17, unsigned(sod % 60));
    out[19] = '.';
    unsigned f = unsigned(frac);
    for (int i = 25; i >= 20; --i) {
        out[i] = char('0' + f % 10);
        f /= 10;
    }
    out[26] = 'Z';
    return true;
}

namespace trel_msg_detail {

// A time of another minute than the cache's (or with no cache): every field.
__attribute__((noinline)) inline bool msgTimeWhole(const char* p, int64_t* micros, TrelMsgTimeCache* cache) noexcept {
    if (!timeShape(p)) return false;
    const unsigned y = dec2(p) * 100 + dec2(p + 2), mo = dec2(p + 5), d = dec2(p + 8), h = dec2(p + 11),
                   mi = dec2(p + 14), s = dec2(p + 17);
    const unsigned f = (dec2(p + 20) * 100 + dec2(p + 22)) * 100 + dec2(p + 24);
    if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || s > 59) return false;
    const int64_t days = trelDaysFromCivil(y, mo, d);
    const int64_t minute = ((days * kSecondsPerDay) + h * 3600 + mi * 60) * kMicrosPerSecond;
    const int64_t second = minute + int64_t(s) * kMicrosPerSecond;
    if (cache != nullptr) *cache = TrelMsgTimeCache{true, {load64(p), load64(p + 8)}, minute, load64(p + 11), second};
    *micros = second + f;
    return true;
}

}  // namespace trel_msg_detail

__attribute__((always_inline)) inline bool trelParseMsgTime(const char* p, int64_t* micros,
                                                          TrelMsgTimeCache* cache) noexcept {
    using namespace trel_msg_detail;
    if (cache != nullptr && cache->valid && load64(p) == cache->head[0] && load64(p + 8) == cache->head[1]) {
        // The same minute as the last time read: ".ffffffZ" in one word,
        // and ":SS" too unless it is the same second.
        const uint64_t b = load64(p + 19);
        if (shapeFaults(b, 0x5a3030303030302eull, 0x00ffffffffffff00ull, ~0ull) != 0) return false;
        const uint64_t hms = load64(p + 11);
        if (hms != cache->second) {
            const uint64_t a = load64(p + 16);
            if (shapeFaults(a, 0x000000000030303aull, 0x0000000000ffff00ull, 0x0000000000ffffffull) != 0) return false;
            const unsigned s = unsigned(a >> 8 & 0xf) * 10 + unsigned(a >> 16 & 0xf);
            if (s > 59) return false;
            cache->second = hms;
            cache->secondMicros = cache->minuteMicros + int64_t(s) * kMicrosPerSecond;
        }
        // The six digits of the fraction are bytes 1 to 6 of b: to the top.
        const uint64_t keep = ~0ull << 16, v0 = ((b << 8) & keep) - (0x3030303030303030ull & keep);
        const uint64_t v = v0 * 10 + (v0 >> 8);
        const uint64_t f = ((((v & 0x000000ff000000ffull) * (100 + (1000000ull << 32))) +
                             (((v >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32)))) >> 32) & 0xffffffffull;
        *micros = cache->secondMicros + int64_t(f);
        return true;
    }
    // Through a variable of its own: *micros, kept out of memory, is
    // computed only where the caller uses it.
    int64_t whole = 0;
    if (!msgTimeWhole(p, &whole, cache)) return false;
    *micros = whole;
    return true;
}

inline size_t trelFormatMsgPrefix(char* out, size_t size, int64_t micros, int priority, const char* tag,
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

inline size_t trelSanitizeTag(const char* in, size_t length, char* out) noexcept {
    if (in == nullptr || out == nullptr) return 0;
    if (length > kTrelMsgTagMax) length = kTrelMsgTagMax;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        out[i] = trelIsTagByte(c) ? char(c) : '_';
    }
    return length;
}

namespace trel_msg_detail {

// What follows the time: "FAC.SEV TAG[PID]: ", its fields, and where the
// message begins.
struct MsgFields {
    int priority;
    const char* tag;
    size_t tagLength;
    int32_t pid;
    const char* text;
};

// The fields a byte at a time, p just past the time's space; false for a
// plain record. Takes any length; the wide reader below defers to it.
__attribute__((noinline)) inline bool msgFieldsScalar(const char* p, const char* end, MsgFields& f) noexcept {
    // FACILITY.SEVERITY: names of at most 8 and 7 bytes, taken a word at a
    // time where the record holds the 17 bytes that may need.
    int facility, severity;
    if (end - p >= 17) {
        const uint64_t w = load64(p);
        const unsigned dotAt = firstByte(w, '.');
        if (dotAt == 0 || (dotAt == 8 && p[8] != '.')) return false;
        facility = hashedName(kFacilityHash, lowBytes(w, dotAt), dotAt);
        if (facility < 0) return false;
        p += dotAt + 1;
        const unsigned spaceAt = firstByte(load64(p), ' ');
        if (spaceAt == 0 || spaceAt > 7) return false;
        severity = hashedName(kSeverityHash, lowBytes(load64(p), spaceAt), spaceAt);
        if (severity < 0) return false;
        p += spaceAt + 1;
    } else {
        const char* dot = findByte(p, end, '.', 9);
        if (dot == nullptr) return false;
        facility = findName(kTrelFacilityNames, kFacilityLengths, p, size_t(dot - p));
        if (facility < 0) return false;
        p = dot + 1;
        const char* space = findByte(p, end, ' ', 8);
        if (space == nullptr) return false;
        severity = findName(kTrelSeverityNames, kSeverityLengths, p, size_t(space - p));
        if (severity < 0) return false;
        p = space + 1;
    }

    const char* tag = p;
    while (p < end && trelIsTagByte(static_cast<unsigned char>(*p))) ++p;
    const size_t tagLength = size_t(p - tag);
    if (tagLength == 0 || tagLength > kTrelMsgTagMax || p == end) return false;

    int32_t pid = -1;
    if (*p == '[') {
        ++p;
        int64_t v = 0;
        const char* first = p;
        while (p < end && unsigned(static_cast<unsigned char>(*p)) - '0' <= 9) {
            v = v * 10 + (*p - '0');
            if (v > INT32_MAX) return false;
            ++p;
        }
        if (p == first || p == end || *p != ']') return false;
        pid = int32_t(v);
        ++p;
    }
    if (end - p < 2 || p[0] != ':' || p[1] != ' ') return false;
    f = MsgFields{facility << 3 | severity, tag, tagLength, pid, p + 2};
    return true;
}

// The value of the n digits (1 to 8) that end at the top byte of the
// little-endian word w: eight digits at once, by three multiplies.
__attribute__((always_inline)) inline uint32_t digitsAtTop(uint64_t w, unsigned n) noexcept {
    const uint64_t keep = ~0ull << (8 * (8 - n));
    uint64_t v = (w & keep) - (0x3030303030303030ull & keep);  // leading bytes become zero digits
    v = v * 10 + (v >> 8);
    return uint32_t((((v & 0x000000ff000000ffull) * (100 + (1000000ull << 32))) +
                     (((v >> 16) & 0x000000ff000000ffull) * (1 + (10000ull << 32)))) >> 32);
}

// 1 message, 0 plain, -1 not decided within the window (to the scalar).
// The fields of a usual record lie in the first 32 bytes after the time:
// every separator is found there at once from bit masks of two 16-byte
// loads, so the steps do not wait on one another byte by byte.
__attribute__((always_inline)) inline int msgFieldsWide(const char* p, const char* end, MsgFields& f) noexcept {
#if defined(__SSE2__) && !defined(TREL_MSG_SCALAR_ONLY)
    if (end - p < 32) return -1;
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    const auto bits = [](__m128i a, __m128i b) {
        return uint32_t(_mm_movemask_epi8(a)) | uint32_t(_mm_movemask_epi8(b)) << 16;
    };
    const auto eq = [&](char c) { return bits(_mm_cmpeq_epi8(lo, _mm_set1_epi8(c)), _mm_cmpeq_epi8(hi, _mm_set1_epi8(c))); };
    // A range test in one signed compare: adding 0x80 - lo moves [lo, hi]
    // to the bottom of the signed bytes, [-128, hi - lo - 128].
    // Not a tag byte: outside '!' to '~', or '[' or ':'.
    const auto notTag = [](__m128i v) {
        const __m128i outside = _mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(char(0x80 - '!'))),
                                               _mm_set1_epi8(char('~' - '!' - 128)));
        return _mm_or_si128(outside,
                            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('[')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
    };
    const auto isDigit = [](__m128i v) {
        return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(char(0x80 - '0'))), _mm_set1_epi8(char('9' - '0' - 128 + 1)));
    };
    const uint32_t dots = eq('.'), spaces = eq(' ');
    const uint32_t nonTag = bits(notTag(lo), notTag(hi));
    const uint64_t nonDigit = ~uint64_t(bits(isDigit(lo), isDigit(hi)));  // bits 32 and up set: a stop

    const unsigned dot = dots != 0 ? unsigned(__builtin_ctz(dots)) : 32;
    if (dot == 0 || dot > 8) return 0;
    const int facility = hashedName(kFacilityHash, lowBytes(load64(p), dot), dot);
    if (facility < 0) return 0;
    const uint32_t after = (spaces >> (dot + 1)) & 0xff;
    const unsigned space = after != 0 ? unsigned(__builtin_ctz(after)) : 8;
    if (space == 0 || space > 7) return 0;
    const int severity = hashedName(kSeverityHash, lowBytes(load64(p + dot + 1), space), space);
    if (severity < 0) return 0;

    const unsigned tagAt = dot + space + 2;  // at most 17
    const uint32_t rest = nonTag >> tagAt;
    if (rest == 0) return -1;  // the tag may go on past the window
    const unsigned tagEnd = tagAt + unsigned(__builtin_ctz(rest));
    if (tagEnd == tagAt) return 0;
    int32_t pid = -1;
    unsigned at = tagEnd;  // where ": " must stand
    if (p[tagEnd] == '[') {
        // Facility and severity take 3 bytes each at least: tagEnd >= 9, so
        // the word ending at the last digit starts inside the record.
        const unsigned digitsAt = tagEnd + 1;
        const unsigned n = unsigned(__builtin_ctzll(nonDigit >> digitsAt));
        if (digitsAt + n >= 32) return -1;  // the run may go on past the window
        if (n == 0) return 0;
        if (n > 8 || digitsAt + n + 3 > 32) return -1;  // wide or late pids: the scalar's care
        if (p[digitsAt + n] != ']') return 0;
        // At most 8 digits: below 2^27, which the mask tells the compiler, so
        // that a reader with no use for the value skips computing it.
        pid = int32_t(digitsAtTop(load64(p + digitsAt + n - 8), n) & 0x7ffffff);
        at = digitsAt + n + 1;
    }
    if (at + 2 > 32) return -1;
    if (p[at] != ':' || p[at + 1] != ' ') return 0;
    f = MsgFields{facility << 3 | severity, p + tagAt, tagEnd - tagAt, pid, p + at + 2};
    return 1;
#else
    (void)p;
    (void)end;
    (void)f;
    return -1;
#endif
}

}  // namespace trel_msg_detail

// Inline whole: a reader that formats the fields at once keeps them in
// registers, and what it does not use (the pid's or the fraction's value)
// is never computed.
__attribute__((always_inline)) inline int trelParseMsg(const char* record, size_t length, TrelMsg* msg,
                                                       TrelMsgTimeCache* cache) noexcept {
    using namespace trel_msg_detail;
    if (msg == nullptr) return 0;
    if (record == nullptr) length = 0;
    if (length > 0 && record[length - 1] == '\n') --length;
    const char* const end = record + length;
    int64_t micros;
    MsgFields f;
    if (record != nullptr && length >= kTrelMsgTimeLength + 1 && trelParseMsgTime(record, &micros, cache) &&
        record[kTrelMsgTimeLength] == ' ') {
        const char* p = record + kTrelMsgTimeLength + 1;
        int found = msgFieldsWide(p, end, f);
        if (found < 0) {
            MsgFields g;  // as above: f stays out of memory
            found = msgFieldsScalar(p, end, g);
            if (found > 0) f = g;
        }
        if (found > 0) {
            *msg = TrelMsg{micros, f.priority, f.tag, f.tagLength, f.pid, f.text, size_t(end - f.text)};
            return 1;
        }
    }
    *msg = TrelMsg{0, -1, nullptr, 0, -1, record, length};
    return 0;
}

#endif
