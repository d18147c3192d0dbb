// CRC-32C (Castagnoli) of the checksummed text variant's lines. The SSE4.2
// instruction where the CPU has it, chosen once; a table otherwise. Written
// here rather than taken from a library: thirty lines, and the daemon and
// small devices keep one dependency fewer.
#include <cstring>

#include "trelLayout.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0x82f63b78u;  // reflected Castagnoli polynomial

struct CrcTable {
    uint32_t t[8][256];
    constexpr CrcTable() noexcept : t() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kPoly : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
};
constexpr CrcTable kCrc;

// Slicing by eight: eight bytes a step without the instruction.
uint32_t trelCrcPortable(uint32_t crc, const unsigned char* p, size_t n) noexcept {
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) w = __builtin_bswap64(w);
        w ^= crc;
        crc = kCrc.t[7][w & 0xff] ^ kCrc.t[6][(w >> 8) & 0xff] ^ kCrc.t[5][(w >> 16) & 0xff] ^
              kCrc.t[4][(w >> 24) & 0xff] ^ kCrc.t[3][(w >> 32) & 0xff] ^ kCrc.t[2][(w >> 40) & 0xff] ^
              kCrc.t[1][(w >> 48) & 0xff] ^ kCrc.t[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ kCrc.t[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t trelCrcSse42(uint32_t crc, const unsigned char* p, size_t n) noexcept {
    uint64_t c = crc;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
        p += 8;
        n -= 8;
    }
    uint32_t c32 = uint32_t(c);
    if (n >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        c32 = _mm_crc32_u32(c32, w);
        p += 4;
        n -= 4;
    }
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}

__attribute__((target("sse4.2"))) inline void trelCrcRun4(const unsigned char* p, size_t L, size_t from, size_t to,
                                                          uint64_t* c) noexcept {
    size_t i = from;
    for (; i + 8 <= to; i += 8) {
#pragma GCC unroll 4
        for (size_t k = 0; k < 4; ++k) {
            uint64_t w;
            std::memcpy(&w, p + k * L + i, 8);
            c[k] = _mm_crc32_u64(c[k], w);
        }
    }
    // The rest in pieces of 4, 2 and 1 bytes: a line's two runs are not
    // multiples of 8.
    if (i + 4 <= to) {
        for (size_t k = 0; k < 4; ++k) {
            uint32_t w;
            std::memcpy(&w, p + k * L + i, 4);
            c[k] = _mm_crc32_u32(uint32_t(c[k]), w);
        }
        i += 4;
    }
    if (i + 2 <= to) {
        for (size_t k = 0; k < 4; ++k) {
            uint16_t w;
            std::memcpy(&w, p + k * L + i, 2);
            c[k] = _mm_crc32_u16(uint32_t(c[k]), w);
        }
        i += 2;
    }
    if (i < to)
        for (size_t k = 0; k < 4; ++k) c[k] = _mm_crc32_u8(uint32_t(c[k]), p[k * L + i]);
}

// Four lines at once: four independent chains keep the instruction's
// pipeline full, where one chain waits out its latency on every step.
__attribute__((target("sse4.2"))) void trelCrcLines4Sse42(const unsigned char* p, size_t L, uint32_t* out) noexcept {
    uint64_t c[4] = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
    trelCrcRun4(p, L, 0, kLineCrcField, c);
    trelCrcRun4(p, L, kCrcLineHeaderSize, L, c);
    for (int k = 0; k < 4; ++k) out[k] = ~uint32_t(c[k]);
}
#endif

using CrcFn = uint32_t (*)(uint32_t, const unsigned char*, size_t) noexcept;

CrcFn trelPickCrc() noexcept {
#if defined(__x86_64__)
    __builtin_cpu_init();  // this runs among the static initialisers
    if (__builtin_cpu_supports("sse4.2")) return trelCrcSse42;
#endif
    return trelCrcPortable;
}

const CrcFn kCrcFn = trelPickCrc();
#if defined(__x86_64__)
const bool kHaveSse42 = kCrcFn == trelCrcSse42;
#endif

// A checksum's eight lowercase hex digits, as an 8-byte load of the field
// gives them when they match: built in a register, compared in one step
// (parsing the stored digits branches on every one of them).
inline uint64_t trelCrcDigits(uint32_t crc) noexcept {
    uint64_t v = crc;  // nibble i into byte i, then the most significant first
    v = (v | v << 16) & 0x0000FFFF0000FFFFull;
    v = (v | v << 8) & 0x00FF00FF00FF00FFull;
    v = (v | v << 4) & 0x0F0F0F0F0F0F0F0Full;
    v = __builtin_bswap64(v);
    const uint64_t letters = ((v + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;
    v += 0x3030303030303030ull + letters * ('a' - '0' - 10);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) v = __builtin_bswap64(v);
    return v;
}

inline uint64_t trelLoad64(const unsigned char* p) noexcept {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

}  // namespace

uint32_t trelCrc32c(uint32_t crc, const void* bytes, size_t count) noexcept {
    return ~kCrcFn(~crc, static_cast<const unsigned char*>(bytes), count);
}

uint32_t trelCrc32cPortable(uint32_t crc, const void* bytes, size_t count) noexcept {
    return ~trelCrcPortable(~crc, static_cast<const unsigned char*>(bytes), count);
}

void trelCheckLines(const unsigned char* lines, uint16_t lineLength, uint32_t count, uint8_t* sound) noexcept {
    const size_t L = lineLength;
    uint32_t crc[4];
    uint32_t i = 0;
#if defined(__x86_64__)
    if (kHaveSse42 && L >= size_t(kCrcLineOverhead))
        for (; i + 4 <= count; i += 4) {
            trelCrcLines4Sse42(lines + i * L, L, crc);
            for (int k = 0; k < 4; ++k) {
                const unsigned char* p = lines + (i + k) * L;
                sound[i + k] = (trelLoad64(p + kLineCrcField) == trelCrcDigits(crc[k])) &
                               (p[kCrcLineClose] == ']') & ((p[kLineOpen] == kStartMark) | (p[kLineOpen] == kLaterMark));
            }
        }
#endif
    for (; i < count; ++i) sound[i] = trelLineSound(lines + i * L, lineLength, kFormatTextCrc);
}
