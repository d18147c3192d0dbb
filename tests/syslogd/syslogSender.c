/* Sends what glibc's syslog(3) sends: "<PRI>MMM DD HH:MM:SS TAG[PID]: TEXT"
 * with blocking send(2) on a connected datagram socket, COUNT times.
 *
 *   trel_syslog_sender SOCKET COUNT [-t TAG] [-p PRI] [-c CLAIM | -n] [-m TEXT] [-r RATE]
 *
 * -c puts CLAIM where the pid goes, -n leaves "[PID]" out (no LOG_PID).
 * With COUNT > 1 each TEXT is followed by " " and its number from 0.
 * -r sends RATE messages a second, evenly spaced; without it, at once.
 * Prints "sent N" and exits 0 when all went, 3 when a send failed. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s SOCKET COUNT [-t TAG] [-p PRI] [-c CLAIM | -n] [-m TEXT] [-r RATE]\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const long count = atol(argv[2]);
    const char* tag = "sender";
    const char* text = "message";
    const char* claim = NULL;
    int pri = 13, withPid = 1;
    double rate = 0;
    for (int i = 3; i < argc; ++i) {
        if (!strcmp(argv[i], "-n")) withPid = 0;
        else if (i + 1 < argc && !strcmp(argv[i], "-t")) tag = argv[++i];
        else if (i + 1 < argc && !strcmp(argv[i], "-p")) pri = atoi(argv[++i]);
        else if (i + 1 < argc && !strcmp(argv[i], "-c")) claim = argv[++i];
        else if (i + 1 < argc && !strcmp(argv[i], "-m")) text = argv[++i];
        else if (i + 1 < argc && !strcmp(argv[i], "-r")) rate = atof(argv[++i]);
        else return 2;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        perror(path);
        printf("sent 0\n");
        return 3;
    }
    char pid[32] = "";
    if (withPid) snprintf(pid, sizeof pid, "[%s]", claim ? claim : "");
    if (withPid && !claim) snprintf(pid, sizeof pid, "[%d]", (int)getpid());
    long sent = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (; sent < count; ++sent) {
        if (rate > 0) {
            /* The n-th message at start + n / rate, whatever the sends took. */
            const double at = (double)sent / rate;
            struct timespec when = start;
            when.tv_sec += (time_t)at;
            when.tv_nsec += (long)((at - (double)(time_t)at) * 1e9);
            if (when.tv_nsec >= 1000000000L) when.tv_sec += 1, when.tv_nsec -= 1000000000L;
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, NULL) == EINTR) {
            }
        }
        char stamp[32], msg[8192];
        const time_t now = time(NULL);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(stamp, sizeof stamp, "%h %e %T", &tm);
        int n = snprintf(msg, sizeof msg, "<%d>%s %s%s: %s", pri, stamp, tag, pid, text);
        if (n >= (int)sizeof msg) n = (int)sizeof msg - 1;
        if (count > 1 && n < (int)sizeof msg - 24) n += snprintf(msg + n, sizeof msg - (size_t)n, " %ld", sent);
        if (send(fd, msg, (size_t)n, 0) < 0) {
            if (errno == EINTR) { --sent; continue; }
            break;
        }
    }
    printf("sent %ld\n", sent);
    return sent == count ? 0 : 3;
}
