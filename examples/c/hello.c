/* Creates a small circular log, appends to it and prints what it holds. */
#include <stdio.h>
#include <stdlib.h>

#include "trel.h"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "hello.log";
    TrelLog* log = trel_create();
    if (log == NULL) {
        fputs("hello: out of memory\n", stderr);
        return 1;
    }

    /* Four lines of 40 characters: the fifth record overwrites the first. */
    int r = trel_new_file_nl(log, path, 4, 40);
    for (int i = 1; r == TREL_OK && i <= 5; ++i) {
        char text[40];
        snprintf(text, sizeof text, "hello, record %d\n", i);
        r = trel_write_rec(log, text);
    }

    /* Oldest first, until the number passes the newest record. */
    uint32_t rec = 0;
    if (r == TREL_OK) r = trel_first_abs_rec(log, &rec);
    while (r == TREL_OK) {
        char* text;
        r = trel_read_abs_rec(log, rec, &text);
        if (r == TREL_OK) {
            printf("%u: %s", (unsigned)rec, text); /* text ends in a newline */
            free(text);
            ++rec;
        }
    }
    if (r != TREL_EOF) fprintf(stderr, "hello: %s\n", trel_error_str(r));
    trel_destroy(log);
    return r == TREL_EOF ? 0 : 1;
}
