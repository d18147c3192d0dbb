// What each sync setting costs an append on this machine's disk: appends of
// one 100-byte record back to back for about two seconds per setting, into a
// log in the bench's data folder, and the ratio to the kernel's write-back
// (-1). Usage: trelbench_sync [seconds]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "trel.h"

namespace {

struct Figure {
    double nsPerAppend;
    long appends;
};

Figure run(const std::string& path, int mode, int interval, double seconds) {
    TrelLog* log = trel_create();
    trel_setAccessMode(log, mode);
    if (trel_new_file_nl(log, path.c_str(), 100000, 100) != TREL_OK || trel_sync(log) != TREL_OK ||
        trel_set_sync(log, interval) != TREL_OK) {
        std::fprintf(stderr, "trelbench_sync: %s: %s\n", path.c_str(), trel_error_str(TREL_ERR_ERRNO));
        std::exit(1);
    }
    const std::string record(100, 'x');
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    long n = 0;
    auto now = start;
    do {
        for (int i = 0; i < 16; ++i, ++n)
            if (trel_write_rec(log, record.c_str()) != TREL_OK) {
                std::fprintf(stderr, "trelbench_sync: append: %s\n", trel_error_str(TREL_ERR_ERRNO));
                std::exit(1);
            }
        now = clock::now();
    } while (now < until);
    trel_destroy(log);
    unlink(path.c_str());
    return {std::chrono::duration<double, std::nano>(now - start).count() / double(n), n};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::string dir = TREL_BENCH_DIR;
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/sync.log";
    std::printf("append of one 100-byte record, back to back, %s\n", dir.c_str());
    std::printf("%-8s %-10s %14s %10s %10s\n", "backend", "sync", "per append", "appends", "vs -1");
    for (const auto& [mode, name] : {std::pair{TREL_ACCESS_MMAP, "mmap"}, std::pair{TREL_ACCESS_FILE, "stream"}}) {
        double base = 0;
        for (const int interval : {-1, 0, 10, 100}) {
            const Figure f = run(path, mode, interval, seconds);
            if (interval == -1) base = f.nsPerAppend;
            const std::string label = interval < 0 ? "-1" : interval == 0 ? "0" : std::to_string(interval) + " ms";
            std::printf("%-8s %-10s %11.2f us %10ld %9.1fx\n", name, label.c_str(), f.nsPerAppend / 1000, f.appends,
                        f.nsPerAppend / base);
        }
    }
    return 0;
}
