/* Output blocks that gather record texts, each to go out only as far as a
 * NUL it may hold (as a per-record read gives it, a C string). Cutting the
 * whole block once before it is written costs one memchr, which finds no NUL
 * in a text log; a NUL per record is looked for only when there is one.
 * Plain C, for treldump too. */
#ifndef TRELTOOLS_TEXT_CUT_H
#define TRELTOOLS_TEXT_CUT_H

#include <stddef.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How much of a record's text goes out: its bytes up to a NUL it holds, or
 * all `length` of them. Records are short and mostly free of NULs, so this
 * looks 16 bytes at a time inline, never outside [text, text + length). */
static inline size_t textUpToNul(const char* text, size_t length) {
#if defined(__SSE2__)
    if (length >= 16) {
        const __m128i zero = _mm_setzero_si128();
        size_t i = 0;
        for (;;) {
            const size_t at = i + 16 <= length ? i : length - 16; /* the last block overlaps */
            const int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(text + at)), zero));
            if (mask != 0) return at + (size_t)__builtin_ctz((unsigned)mask);
            if (at + 16 >= length) return length;
            i += 16;
        }
    }
#endif
    const char* nul = (const char*)memchr(text, '\0', length);
    return nul != NULL ? (size_t)(nul - text) : length;
}

/* One record's text in the block: [start, end). Spans are in order and do
 * not overlap; bytes between them (a record number before a text) are kept. */
typedef struct TextSpan {
    size_t start;
    size_t end;
} TextSpan;

/* Cuts each span of block[0, used) at its first NUL and closes the gaps;
 * gives the block's new length. */
static inline size_t textCutAtNuls(char* block, size_t used, const TextSpan* spans, size_t count) {
    if (count == 0) return used;
    const char* nul = (const char*)memchr(block, '\0', used);
    if (nul == NULL) return used;
    const size_t at = (size_t)(nul - block);
    size_t lo = 0, hi = count; /* the first span that ends after the NUL */
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (spans[mid].end <= at) lo = mid + 1;
        else hi = mid;
    }
    if (lo == count) return used; /* not inside any text */
    size_t to = spans[lo].start;
    for (size_t i = lo; i < count; ++i) {
        const size_t gapFrom = i > lo ? spans[i - 1].end : spans[i].start;
        memmove(block + to, block + gapFrom, spans[i].start - gapFrom);
        to += spans[i].start - gapFrom;
        const size_t length = spans[i].end - spans[i].start;
        const char* cut = (const char*)memchr(block + spans[i].start, '\0', length);
        const size_t bytes = cut != NULL ? (size_t)(cut - block) - spans[i].start : length;
        memmove(block + to, block + spans[i].start, bytes);
        to += bytes;
    }
    const size_t tail = spans[count - 1].end;
    memmove(block + to, block + tail, used - tail);
    return to + used - tail;
}

#ifdef __cplusplus
}
#endif

#endif
