/* A stand-in for the kernel's record device, preloaded into trelsyslogd:
 * open(2) of the path in TREL_KMSG_STANDIN gives a descriptor whose read(2)
 * behaves as the device's does, over a ring kept in that file (records, each
 * "PRI,SEQ,TIMESTAMP,FLAGS;TEXT\n" with continuation lines, each ended by a
 * NUL; the oldest first). The test rewrites the file whole (rename) to add
 * records and to drop old ones, as the kernel's buffer does.
 *
 * As the device: a new descriptor starts at the oldest record; each read
 * gives one whole record, or EINVAL when the buffer is too small for it;
 * when the reader's next record has been dropped, one read fails with EPIPE
 * and the reader goes on from the oldest one; with nothing new a read waits
 * (EAGAIN with O_NONBLOCK, which fcntl(2) sets and clears), and a signal
 * ends the wait with EINTR.
 *
 * The daemon thus runs its own code on its own path: only the device is
 * stood in for, since the real one cannot be read in the test machines. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*OpenFn)(const char*, int, ...);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef int (*CloseFn)(int);

static int fakeFd = -1;
static int nonBlocking;
static int positioned;
static unsigned long long nextSeq;

static ReadFn realRead(void) {
    static ReadFn fn;
    if (!fn) fn = (ReadFn)dlsym(RTLD_NEXT, "read");
    return fn;
}

static OpenFn realOpen(void) {
    static OpenFn fn;
    if (!fn) fn = (OpenFn)dlsym(RTLD_NEXT, "open");
    return fn;
}

static int isStandIn(const char* path) {
    const char* want = getenv("TREL_KMSG_STANDIN");
    return want && path && strcmp(path, want) == 0;
}

static int openStandIn(int flags) {
    const int fd = realOpen()("/dev/null", O_RDONLY | (flags & O_CLOEXEC));
    if (fd >= 0) {
        fakeFd = fd;
        nonBlocking = (flags & O_NONBLOCK) != 0;
        positioned = 0;
    }
    return fd;
}

#define OPEN_LIKE(name)                                       \
    int name(const char* path, int flags, ...) {              \
        mode_t mode = 0;                                      \
        if (flags & (O_CREAT | O_TMPFILE)) {                  \
            va_list ap;                                       \
            va_start(ap, flags);                              \
            mode = va_arg(ap, mode_t);                        \
            va_end(ap);                                       \
        }                                                     \
        if (isStandIn(path)) return openStandIn(flags);       \
        return realOpen()(path, flags, mode);                 \
    }
OPEN_LIKE(open)
OPEN_LIKE(open64)

int __open_2(const char* path, int flags) { return isStandIn(path) ? openStandIn(flags) : realOpen()(path, flags); }
int __open64_2(const char* path, int flags) { return __open_2(path, flags); }

int close(int fd) {
    static CloseFn fn;
    if (!fn) fn = (CloseFn)dlsym(RTLD_NEXT, "close");
    if (fd == fakeFd && fd >= 0) fakeFd = -1;
    return fn(fd);
}

typedef int (*FcntlFn)(int, int, ...);

/* O_NONBLOCK set and cleared as on the device; all else passed on. */
static int fcntlLike(const char* name, int fd, int cmd, va_list ap) {
    static FcntlFn fn[2];
    const int which = strcmp(name, "fcntl") == 0 ? 0 : 1;
    if (!fn[which]) fn[which] = (FcntlFn)dlsym(RTLD_NEXT, name);
    void* arg = va_arg(ap, void*);
    if (fd == fakeFd && fd >= 0 && cmd == F_SETFL) nonBlocking = ((int)(intptr_t)arg & O_NONBLOCK) != 0;
    return fn[which](fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const int r = fcntlLike("fcntl", fd, cmd, ap);
    va_end(ap);
    return r;
}

int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const int r = fcntlLike("fcntl64", fd, cmd, ap);
    va_end(ap);
    return r;
}

/* The ring, read whole; NULL when it cannot be read. */
static char* loadRing(size_t* size) {
    const int fd = realOpen()(getenv("TREL_KMSG_STANDIN"), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    size_t cap = 1 << 16, n = 0;
    char* buf = malloc(cap);
    for (;;) {
        if (n == cap) buf = realloc(buf, cap *= 2);
        const ssize_t got = realRead()(fd, buf + n, cap - n);
        if (got <= 0) break;
        n += (size_t)got;
    }
    close(fd);
    *size = n;
    return buf;
}

static unsigned long long seqOf(const char* rec) {
    const char* comma = strchr(rec, ',');
    return comma ? strtoull(comma + 1, NULL, 10) : 0;
}

static ssize_t readStandIn(void* out, size_t room) {
    for (;;) {
        size_t size = 0;
        char* ring = loadRing(&size);
        const char* found = NULL;
        size_t foundLength = 0;
        int have = 0;
        unsigned long long oldest = 0;
        for (size_t at = 0; ring && at < size;) {
            const char* rec = ring + at;
            const size_t length = strnlen(rec, size - at);
            const unsigned long long seq = seqOf(rec);
            if (!have) oldest = seq, have = 1;
            if (!positioned) nextSeq = seq, positioned = 1;
            if (seq == nextSeq) found = rec, foundLength = length;
            at += length + 1;
        }
        if (have && nextSeq < oldest) {
            nextSeq = oldest;
            free(ring);
            errno = EPIPE;
            return -1;
        }
        if (found) {
            if (foundLength > room) {
                free(ring);
                errno = EINVAL;
                return -1;
            }
            memcpy(out, found, foundLength);
            ++nextSeq;
            free(ring);
            return (ssize_t)foundLength;
        }
        free(ring);
        if (nonBlocking) {
            errno = EAGAIN;
            return -1;
        }
        const struct timespec pause = {0, 5 * 1000 * 1000};
        if (nanosleep(&pause, NULL) != 0 && errno == EINTR) return -1;
    }
}

ssize_t read(int fd, void* buf, size_t count) {
    if (fd == fakeFd && fd >= 0) return readStandIn(buf, count);
    return realRead()(fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t size) {
    (void)size;
    return read(fd, buf, count);
}
