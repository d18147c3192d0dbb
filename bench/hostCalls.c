/* Makes COUNT appends or reads on an open log, for strace: the host calls
 * between the two getppid() markers are those of the COUNT operations.
 *
 *   trelbench_calls mmap|stream append|read COUNT LOG */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "trel.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s mmap|stream append|read COUNT LOG\n", argv[0]);
        return 1;
    }
    const int append = strcmp(argv[2], "append") == 0;
    const long count = atol(argv[3]);
    TrelLog* log = trel_create();
    trel_setAccessMode(log, strcmp(argv[1], "stream") == 0 ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP);
    int r = trel_open_file(log, argv[4], append ? 1 : 0);
    uint32_t first = 0, last = 0;
    if (r == TREL_OK) r = trel_first_abs_rec(log, &first);
    if (r == TREL_OK) r = trel_last_abs_rec(log, &last);
    char record[81];
    memset(record, 'x', 80);
    record[80] = '\0';
    getppid();
    for (long i = 0; r == TREL_OK && i < count; ++i) {
        if (append) {
            r = trel_write_rec(log, record);
        } else {
            char* text = NULL;
            /* spread over the log, far from the ends */
            r = trel_read_abs_rec(log, first + (uint32_t)((i * 7919u) % (last - first + 1)), &text);
            free(text);
        }
    }
    getppid();
    if (r != TREL_OK) fprintf(stderr, "%s: %s\n", argv[0], trel_error_str(r));
    trel_destroy(log);
    return r == TREL_OK ? 0 : 1;
}
