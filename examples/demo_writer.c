/* Creates a text log of LINES x CHARS and appends each line of standard input
 * as one record: the writing half of `make demo`. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "trel.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "Usage: %s PATH LINES CHARS < records\n", argv[0]);
        return 2;
    }
    TrelLog* log = trel_create();
    if (log == NULL) return 1;
    int r = trel_new_file_nl(log, argv[1], (uint32_t)strtoul(argv[2], NULL, 10),
                             (uint16_t)strtoul(argv[3], NULL, 10));
    char line[4096];
    while (r == TREL_OK && fgets(line, sizeof line, stdin) != NULL) r = trel_write_rec(log, line);
    if (r != TREL_OK) fprintf(stderr, "%s: %s\n", argv[0], trel_error_str(r));
    trel_destroy(log);
    return r == TREL_OK ? 0 : 1;
}
