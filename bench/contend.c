/* Appends by many writer processes at once: W processes each append one
 * 80-byte record at a time for MILLIS ms, either to a trel log (MODE trel)
 * or to a plain file opened O_APPEND under flock(LOCK_EX) (MODE flock, the
 * reference: what a logger that serialises its writers with a blocking lock
 * costs). Prints the median and 99th percentile of one append's wait in
 * nanoseconds, over every append of every writer, and the appends a second
 * of all writers together:
 *
 *     trelbench_contend MODE WRITERS MILLIS PATH
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "trel.h"

enum { kMaxPerWriter = 400000 };

static long long now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int byValue(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return x < y ? -1 : x > y;
}

static const char kRecord[] = "one record of eighty bytes, appended by one of many writers at once .........";

/* One writer: appends until the deadline, keeping each wait. */
static int writer(int useTrel, const char* path, long long deadline, long long* waits, long long* count) {
    TrelLog* log = NULL;
    int fd = -1;
    if (useTrel) {
        log = trel_create();
        if (log == NULL || (trel_setAccessMode(log, TREL_ACCESS_MMAP), trel_open_file(log, path, 1)) != TREL_OK) return 1;
    } else {
        fd = open(path, O_WRONLY | O_APPEND);
        if (fd < 0) return 1;
    }
    char line[sizeof kRecord + 1];
    memcpy(line, kRecord, sizeof kRecord - 1);
    line[sizeof kRecord - 1] = '\n';
    long long n = 0;
    while (n < kMaxPerWriter) {
        const long long start = now();
        if (start >= deadline) break;
        if (useTrel) {
            int r;
            while ((r = trel_write_rec(log, kRecord)) == TREL_ERR_LOCK) {
            }
            if (r != TREL_OK) return 1;
        } else {
            if (flock(fd, LOCK_EX) != 0 || write(fd, line, sizeof kRecord) != (ssize_t)sizeof kRecord ||
                flock(fd, LOCK_UN) != 0)
                return 1;
        }
        waits[n++] = now() - start;
    }
    *count = n;
    if (log) trel_destroy(log);
    if (fd >= 0) close(fd);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 5 || (strcmp(argv[1], "trel") != 0 && strcmp(argv[1], "flock") != 0)) {
        fprintf(stderr, "usage: %s trel|flock WRITERS MILLIS PATH\n", argv[0]);
        return 1;
    }
    const int useTrel = strcmp(argv[1], "trel") == 0;
    const int writers = atoi(argv[2]);
    const long long millis = atoll(argv[3]);
    const char* path = argv[4];
    if (!useTrel) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
            perror(path);
            return 1;
        }
        close(fd);
    }
    const size_t perWriter = (size_t)kMaxPerWriter + 1; /* the last slot holds the count */
    long long* shared = mmap(NULL, sizeof(long long) * perWriter * (size_t)writers, PROT_READ | PROT_WRITE,
                             MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return 1;
    const long long start = now() + 50000000LL; /* every writer ready before the start */
    const long long deadline = start + millis * 1000000LL;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            while (now() < start) {
            }
            long long* mine = shared + (size_t)w * perWriter;
            _exit(writer(useTrel, path, deadline, mine, &mine[kMaxPerWriter]));
        }
        if (pid < 0) return 1;
    }
    int failed = 0;
    for (int w = 0; w < writers; ++w) {
        int status;
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
    }
    if (failed) {
        fprintf(stderr, "a writer failed\n");
        return 1;
    }
    long long total = 0;
    for (int w = 0; w < writers; ++w) total += shared[(size_t)w * perWriter + kMaxPerWriter];
    long long* all = malloc(sizeof *all * (size_t)(total > 0 ? total : 1));
    long long at = 0;
    for (int w = 0; w < writers; ++w) {
        const long long n = shared[(size_t)w * perWriter + kMaxPerWriter];
        memcpy(all + at, shared + (size_t)w * perWriter, sizeof *all * (size_t)n);
        at += n;
    }
    qsort(all, (size_t)total, sizeof *all, byValue);
    printf("%lld %lld %.0f\n", total ? all[total / 2] : 0, total ? all[total * 99 / 100] : 0,
           (double)total * 1000.0 / (double)millis);
    if (!useTrel) unlink(path);
    free(all);
    return 0;
}
