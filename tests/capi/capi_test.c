/* The public API used from strict C11 through the shared library. Exits
 * non-zero on the first mismatch, naming it. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "trel.h"

/* Drives the library's C interface through one log: error texts, calls on null, the retry setting,
   then creating, writing, reading back and reopening the log for reading. The steps share one
   handle and one temporary file, so their order matters. A failed CHECK is counted and the run
   goes on; only a failed trel_create or mkdtemp ends it early. */
static int failures = 0;

/* The do/while wrapper makes the macro one statement, so it can stand in an if without braces. */
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

/* The library hands over an allocated string, which is freed here on every path; free accepts NULL
   when no record came back. */
static int readsBack(TrelLog* log, uint32_t n, const char* expected) {
    char* out = NULL;
    int result = trel_read_abs_rec(log, n, &out);
    int same = result == TREL_OK && out != NULL && strcmp(out, expected) == 0;
    if (!same) fprintf(stderr, "record %u: result %d, text %s\n", (unsigned)n, result, out ? out : "(none)");
    free(out);
    return same;
}

int main(void) {
    char dir[] = "/tmp/trel-capi-XXXXXX";
    char path[sizeof dir + 16];
    TrelLog* log;
    /* Start at 99, which neither check expects, so a call that reports success without storing a
       number is caught. */
    uint32_t first = 99, last = 99;

    CHECK(strcmp(trel_error_str(TREL_OK), "No Error.") == 0);
    CHECK(strcmp(trel_error_str(TREL_ERR_READ_PERM), "Read permission denied.") == 0);
    CHECK(strcmp(trel_error_str(13), "Unknown Error.") == 0);
    errno = ENOENT;
    CHECK(strcmp(trel_error_str(TREL_ERR_ERRNO), strerror(ENOENT)) == 0);

    CHECK(trel_setAccessMode(NULL, TREL_ACCESS_FILE) == TREL_ERR_NULL);
    trel_close_file(NULL);
    trel_destroy(NULL);

    log = trel_create();
    if (log == NULL) {
        fprintf(stderr, "trel_create failed\n");
        return 1;
    }
    CHECK(trel_get_fd(log) == -1);
    CHECK(trel_get_num_retries(log) == 200);
    trel_set_num_retries(log, -5);
    CHECK(trel_get_num_retries(log) == 0);
    trel_set_num_retries(log, 7);
    CHECK(trel_get_num_retries(log) == 7);
    trel_close_file(log);
    /* Closing brings back the default of 200, although 7 was set just before. */
    CHECK(trel_get_num_retries(log) == 200);

    if (mkdtemp(dir) == NULL) {
        perror("mkdtemp");
        trel_destroy(log);
        return 1;
    }
    snprintf(path, sizeof path, "%s/c.log", dir);

    CHECK(trel_new_file_nl(log, path, 8, 47) == TREL_OK);
    CHECK(trel_get_fd(log) >= 0);
    CHECK(trel_get_line_length(log) == 47);
    CHECK(trel_set_sync(log, 0) == TREL_OK);
    /* One call with two lines makes two records, numbered 0 and 1. */
    CHECK(trel_write_rec(log, "hello from C\nsecond line\n") == TREL_OK);
    CHECK(trel_sync(log) == TREL_OK);
    CHECK(readsBack(log, 0, "hello from C\n"));
    CHECK(readsBack(log, 1, "second line\n"));
    trel_close_file(log);
    CHECK(trel_get_fd(log) == -1);

    CHECK(trel_setAccessMode(log, TREL_ACCESS_FILE) == TREL_OK);
    CHECK(trel_open_file(log, path, 0) == TREL_OK);
    CHECK(trel_first_abs_rec(log, &first) == TREL_OK && first == 0);
    CHECK(trel_last_abs_rec(log, &last) == TREL_OK && last == 1);
    CHECK(readsBack(log, 1, "second line\n"));
    /* The log was reopened with 0 as the last argument, for reading only, so the append has to be
       refused. */
    CHECK(trel_write_rec(log, "refused") == TREL_ERR_WRITE_PERM);
    trel_destroy(log);

    unlink(path);
    rmdir(dir);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures ? 1 : 0;
}
