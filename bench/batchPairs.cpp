// Batched appends against write(2) with O_APPEND, in pairs: each pair times
// K calls of trel_write_rec with 1,000 records of 80 bytes (81,000 bytes a
// call) on LOG, and K write(2) calls of the same bytes to FILE, opened
// O_APPEND and truncated once at the start, so that it grows as a log file
// written by appends does. The two halves of a pair run in turns in either
// order. Prints one line a pair: trel's and write's nanoseconds per call.
// With `lapped`, trel first appends once round the whole log, so that every
// page of the map is already in this process's page tables, as for a writer
// that has run a while; without it most pages are met for the first time.
// With `stream`, the log is opened on the stream back-end instead of the map.
//
//     trelbench_batchpairs PAIRS K LOG FILE [lapped] [stream]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "benchLog.h"
#include "trel.h"

namespace {

long long now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    bool lapped = false, stream = false;
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "lapped") lapped = true;
        else if (option == "stream") stream = true;
        else argc = 0;
    }
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s PAIRS K LOG FILE [lapped] [stream]\n", argv[0]);
        return 1;
    }
    const int pairs = std::atoi(argv[1]), k = std::atoi(argv[2]);
    const std::string text = trelbench::batchText(1000);
    TrelLog* log = trel_create();
    if (log == nullptr || (trel_setAccessMode(log, stream ? TREL_ACCESS_FILE : TREL_ACCESS_MMAP), trel_open_file(log, argv[3], 1)) != TREL_OK) {
        std::fprintf(stderr, "cannot open %s\n", argv[3]);
        return 1;
    }
    const int fd = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd < 0) {
        std::perror(argv[4]);
        return 1;
    }
    if (lapped) {
        const uint64_t lines = (std::filesystem::file_size(argv[3]) - trelbench::kHeaderBytes) / trel_get_line_length(log);
        for (uint64_t done = 0; done < lines + 1000; done += 1000)
            if (trel_write_rec(log, text.c_str()) != TREL_OK) return 1;
    }
    // Pair -1 warms both sides (the map's pages, the file's first blocks) and is not printed.
    for (int p = -1; p < pairs; ++p) {
        long long trelNs = 0, writeNs = 0;
        for (int half = 0; half < 2; ++half) {
            const bool trelTurn = (half == 0) == ((p & 1) == 0);
            const long long start = now();
            for (int i = 0; i < k; ++i) {
                if (trelTurn) {
                    if (trel_write_rec(log, text.c_str()) != TREL_OK) return 1;
                } else if (write(fd, text.data(), text.size()) != ssize_t(text.size())) {
                    std::perror("write");
                    return 1;
                }
            }
            (trelTurn ? trelNs : writeNs) = (now() - start) / k;
        }
        if (p >= 0) std::printf("%lld %lld\n", trelNs, writeNs);
    }
    close(fd);
    unlink(argv[4]);
    trel_destroy(log);
    return 0;
}
