/* treldump's loop with a chosen back-end, for the stream back-end's figures
 * (treldump itself always maps).
 *
 *   trelbench_dump mmap|stream LOG */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trel.h"

/* Walks the log by absolute record number from the first, writing each text to stdout until a read
   neither succeeds nor meets a refused lock. */
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s mmap|stream LOG\n", argv[0]);
        return 1;
    }
    /* Static because stdout still uses it when the stream is closed after main returns. */
    static char outBuffer[1 << 16];
    setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);
    TrelLog* log = trel_create();
    trel_setAccessMode(log, strcmp(argv[1], "stream") == 0 ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP);
    int result = trel_open_file(log, argv[2], 0);
    uint32_t rec = 0;
    if (result == TREL_OK) result = trel_first_abs_rec(log, &rec);
    while (result == TREL_OK || result == TREL_ERR_LOCK) {
        char* text = NULL;
        result = trel_read_abs_rec(log, rec, &text);
        /* After a refused lock rec is unchanged, so the same record is tried again. */
        if (result != TREL_OK) continue;
        fputs(text, stdout);
        free(text);
        ++rec;
    }
    trel_destroy(log);
    if (result != TREL_EOF && result != TREL_SOF && result != TREL_NO_LINES) {
        fprintf(stderr, "%s: %s\n", argv[0], trel_error_str(result));
        return 1;
    }
    /* Output may still sit in the buffer, so a failed last write shows only here. */
    return fflush(stdout) == 0 ? 0 : 1;
}
