/* treldump: print every record of a circular log file, oldest first. */
#define _GNU_SOURCE /* fwrite_unlocked */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trel.h"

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

    /* Records go out in large blocks; messages stay unbuffered on stderr. */
    static char outBuffer[1 << 17];
    setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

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
        const char* nul = memchr(text, '\0', length);
        const size_t bytes = nul != NULL ? (size_t)(nul - text) : length;
        if (fwrite_unlocked(text, 1, bytes, stdout) != bytes) {
            writeErrno = errno; /* output lost is not a success */
            break;
        }
    }
    trel_cursor_destroy(cursor);

    if (writeErrno != 0) {
        fprintf(stderr, "%s: %s\n", name, strerror(writeErrno));
        return 1;
    }
    if (result == TREL_EOF || result == TREL_SOF) {
        trel_close_file(log);
        trel_destroy(log);
        if (fflush(stdout) != 0) { /* output lost is not a success */
            fprintf(stderr, "%s: %s\n", name, strerror(errno));
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "%s: %s\n", name, trel_error_str(result));
    return 1;
}
