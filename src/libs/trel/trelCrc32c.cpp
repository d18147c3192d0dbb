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
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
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

}  // namespace

uint32_t trelCrc32c(uint32_t crc, const void* bytes, size_t count) noexcept {
    return ~kCrcFn(~crc, static_cast<const unsigned char*>(bytes), count);
}

uint32_t trelCrc32cPortable(uint32_t crc, const void* bytes, size_t count) noexcept {
    return ~trelCrcPortable(~crc, static_cast<const unsigned char*>(bytes), count);
}
