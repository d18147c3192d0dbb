/* treldump: print every record of a circular log file, oldest first. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "trel.h"

/* Records go out in large blocks, straight to the descriptor. */
enum { kOutBlock = 1 << 17 };
static char outBuffer[kOutBlock];
static size_t outUsed;

/* Copies text up to its first NUL, if any, to dst; gives the bytes copied.
 * One pass instead of a search and a copy; no access past either end. */
static size_t copyUpToNul(char* dst, const char* text, size_t length) {
#if defined(__SSE2__)
    if (length >= 16) {
        const __m128i zero = _mm_setzero_si128();
        size_t i = 0;
        for (;;) {
            if (i + 16 > length) i = length - 16; /* the last chunk overlaps the one before */
            const __m128i v = _mm_loadu_si128((const __m128i*)(text + i));
            _mm_storeu_si128((__m128i*)(dst + i), v);
            const int nul = _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero));
            if (nul != 0) return i + (size_t)__builtin_ctz((unsigned)nul);
            i += 16;
            if (i >= length) return length;
        }
    }
#endif
    const char* nul = memchr(text, '\0', length);
    const size_t bytes = nul != NULL ? (size_t)(nul - text) : length;
    memcpy(dst, text, bytes);
    return bytes;
}

/* 0, or the errno of a write that failed. */
static int flushOut(void) {
    size_t done = 0;
    while (done < outUsed) {
        const ssize_t n = write(STDOUT_FILENO, outBuffer + done, outUsed - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += (size_t)n;
    }
    outUsed = 0;
    return 0;
}

static const char* programName(const char* invocation) {
    const char* slash = strrchr(invocation, '/');
    return slash != NULL ? slash + 1 : invocation;
}

int main(int argc, char** argv) {
    const char* name = programName(argc > 0 && argv[0] != NULL ? argv[0] : "treldump");
    if (argc < 2) {
        fprintf(stderr, "Usage: %s <filename>\n", name);
        return 1;
    }

    TrelLog* log = trel_create();
    if (log == NULL) {
        fprintf(stderr, "%s: malloc error\n", name);
        return 1;
    }
    int result = trel_open_file(log, argv[1], 0);
    if (result != TREL_OK) {
        fprintf(stderr, "%s: %s\n", name, trel_error_str(result));
        trel_destroy(log);
        return 1;
    }

    uint32_t rec = 0;
    result = trel_first_abs_rec(log, &rec);
    if (result == TREL_NO_LINES) {
        trel_destroy(log);
        return 0;
    }
    if (result != TREL_OK) {
        fprintf(stderr, "%s: %s\n", name, trel_error_str(result));
        return 1;
    }

    /* The cursor reads many records under one lock and hands each out as a
     * read by its number would give it. */
    TrelCursor* cursor = trel_cursor_create(log, rec);
    if (cursor == NULL) {
        fprintf(stderr, "%s: %s\n", name, trel_error_str(TREL_ERR_NOMEM));
        return 1;
    }
    int writeErrno = 0;
    for (;;) {
        const char* text = NULL;
        size_t length = 0;
        result = trel_cursor_next(cursor, &rec, &text, &length);
        if (result == TREL_ERR_LOCK) continue; /* a writer holds it: ask again */
        if (result != TREL_OK) break;
        /* Written as a C string: up to a NUL that a binary record may hold. */
        if (outUsed + length > kOutBlock && (writeErrno = flushOut()) != 0) break;
        outUsed += copyUpToNul(outBuffer + outUsed, text, length); /* a record is at most 64 KiB */
    }
    const int ended = result == TREL_EOF || result == TREL_SOF;
    /* The message comes from the errno the failing call left. */
    const char* failure = ended || writeErrno != 0 ? NULL : trel_error_str(result);
    trel_cursor_destroy(cursor);

    /* What was read before a failure is written all the same. */
    const int flushErrno = flushOut();
    if (writeErrno == 0 && ended) writeErrno = flushErrno;
    trel_close_file(log);
    trel_destroy(log);
    if (writeErrno != 0) { /* output lost is not a success */
        fprintf(stderr, "%s: %s\n", name, strerror(writeErrno));
        return 1;
    }
    if (ended) return 0;
    fprintf(stderr, "%s: %s\n", name, failure);
    return 1;
}
