/* Times COUNT one-record appends to LOG, one by one, and prints the median,
 * the longest and the 99th percentile in nanoseconds:
 * trelbench_appendwait COUNT LOG */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "trel.h"

static int byValue(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return x < y ? -1 : x > y;
}

static long long now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s COUNT LOG\n", argv[0]);
        return 1;
    }
    const int count = atoi(argv[1]);
    long long* waits = malloc(sizeof *waits * (size_t)(count > 0 ? count : 1));
    TrelLog* log = trel_create();
    int r = waits != NULL && log != NULL ? trel_open_file(log, argv[2], 1) : TREL_ERR_NOMEM;
    for (int i = 0; r == TREL_OK && i < count; ++i) {
        const long long start = now();
        /* A lock refused for a while is part of the wait. */
        while ((r = trel_write_rec(log, "one record appended while others read")) == TREL_ERR_LOCK) {
        }
        waits[i] = now() - start;
    }
    if (r != TREL_OK) {
        fprintf(stderr, "%s: %s\n", argv[2], trel_error_str(r));
        return 1;
    }
    qsort(waits, (size_t)count, sizeof *waits, byValue);
    printf("%lld %lld %lld\n", waits[count / 2], waits[count - 1], waits[count * 99 / 100]);
    trel_destroy(log);
    free(waits);
    return 0;
}
