/* Load for a syslog daemon: PROCS sender processes each send COUNT messages
 * of SIZE bytes, as syslog(3) frames them, with blocking send(2) on a
 * connected datagram socket; every send is timed. Then it waits until the
 * daemon has stored them all (or stored nothing more for 5 s) and prints one
 * JSON object.
 *
 *   trelbench_syslog_load SOCKET PROCS COUNT SIZE (--trel LOG | --lines FILE)
 *
 * --trel counts the records of a log that was empty at the start (newest
 * record number + 1); --lines counts the lines of a file. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "trel.h"

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static uint64_t nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* One sender: waits for the start byte, sends, writes its send times (ns,
 * uint32 each) and then its failure count to out. */
static void sender(const char* path, long count, int size, int id, int go, int out) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) _exit(3);
    uint32_t* times = malloc(sizeof(uint32_t) * (size_t)count);
    char msg[4096];
    char c;
    if (times == NULL || read(go, &c, 1) != 1) _exit(3);
    uint32_t failed = 0;
    for (long i = 0; i < count; ++i) {
        char stamp[32];
        time_t t = time(NULL);
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(stamp, sizeof stamp, "%h %e %T", &tm);
        int n = snprintf(msg, sizeof msg, "<13>%s load%d[%d]: %ld ", stamp, id, (int)getpid(), i);
        while (n < size && n < (int)sizeof msg) msg[n++] = 'x';
        const uint64_t start = nowNs();
        const ssize_t r = send(fd, msg, (size_t)n, 0);
        const uint64_t took = nowNs() - start;
        times[i] = took > UINT32_MAX ? UINT32_MAX : (uint32_t)took;
        if (r < 0) ++failed;
    }
    const char* p = (const char*)times;
    size_t left = sizeof(uint32_t) * (size_t)count;
    while (left > 0) {
        ssize_t w = write(out, p, left);
        if (w <= 0) _exit(3);
        p += w;
        left -= (size_t)w;
    }
    if (write(out, &failed, sizeof failed) != (ssize_t)sizeof failed) _exit(3);
    _exit(0);
}

static long storedTrel(const char* path) {
    TrelLog* log = trel_create();
    int r;
    while ((r = trel_open_file(log, path, 0)) == TREL_ERR_LOCK) trel_close_file(log);
    uint32_t last = 0;
    long n = r == TREL_OK && trel_last_abs_rec(log, &last) == TREL_OK ? (long)last + 1 : 0;
    trel_destroy(log);
    return n;
}

static long storedLines(const char* path) {
    static long lines = 0;
    static off_t done = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return lines;
    char buf[1 << 16];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, done)) > 0) {
        for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
        done += n;
    }
    close(fd);
    return lines;
}

static int cmp(const void* a, const void* b) {
    uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc != 7 || (strcmp(argv[5], "--trel") && strcmp(argv[5], "--lines"))) {
        fprintf(stderr, "usage: %s SOCKET PROCS COUNT SIZE (--trel LOG | --lines FILE)\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const int procs = atoi(argv[2]);
    const long count = atol(argv[3]);
    const int size = atoi(argv[4]);
    const int trel = !strcmp(argv[5], "--trel");
    const char* store = argv[6];

    int go[2];
    if (pipe(go) != 0) return 1;
    int* outs = calloc((size_t)procs, sizeof(int));
    pid_t* pids = calloc((size_t)procs, sizeof(pid_t));
    for (int i = 0; i < procs; ++i) {
        int p[2];
        if (pipe(p) != 0) return 1;
        pids[i] = fork();
        if (pids[i] == 0) {
            close(p[0]);
            close(go[1]);
            sender(path, count, size, i, go[0], p[1]);
        }
        close(p[1]);
        outs[i] = p[0];
    }
    close(go[0]);
    usleep(200000);  /* all connected and waiting */
    const double start = now();
    for (int i = 0; i < procs; ++i)
        if (write(go[1], "g", 1) != 1) return 1;

    const size_t total = (size_t)procs * (size_t)count;
    uint32_t* all = malloc(sizeof(uint32_t) * total);
    long failed = 0;
    for (int i = 0; i < procs; ++i) {
        char* p = (char*)(all + (size_t)i * (size_t)count);
        size_t left = sizeof(uint32_t) * (size_t)count;
        while (left > 0) {
            ssize_t r = read(outs[i], p, left);
            if (r <= 0) return 1;
            p += r;
            left -= (size_t)r;
        }
        uint32_t f = 0;
        if (read(outs[i], &f, sizeof f) != (ssize_t)sizeof f) return 1;
        failed += f;
    }
    for (int i = 0; i < procs; ++i) waitpid(pids[i], NULL, 0);
    const double sentAt = now();
    const long sent = (long)total - failed;

    long stored = 0, seen = -1;
    double storedAt = now(), changedAt = now();
    for (;;) {
        stored = trel ? storedTrel(store) : storedLines(store);
        const double t = now();
        if (stored != seen) {
            seen = stored;
            changedAt = storedAt = t;
        }
        if (stored >= sent || t - changedAt > 5.0) break;
        usleep(2000);
    }
    qsort(all, total, sizeof *all, cmp);
    printf("{\"sent\": %ld, \"send_failed\": %ld, \"stored\": %ld, \"send_seconds\": %.3f, "
           "\"store_seconds\": %.3f, \"send_median_us\": %.2f, \"send_p99_us\": %.2f, \"send_max_us\": %.2f}\n",
           sent, failed, stored, sentAt - start, storedAt - start, all[total / 2] / 1e3,
           all[(size_t)(total * 0.99)] / 1e3, all[total - 1] / 1e3);
    return 0;
}
