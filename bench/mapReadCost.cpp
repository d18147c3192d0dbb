// What the SIGBUS recovery point costs on the read path of the mapped
// back-end. A/B in one process: the library's guarded read against the same
// read without the guard (the back-end's previous code, swapped into the
// handle's table), per back-end read and per trel_read_abs_rec; and, for the
// alternative of checking the file's size at each outermost lock, the price
// of one fstat. Build in Release and run: trel_map_read_cost [rounds]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "trelInternal.h"

namespace {

// The mapped read as it was before the guard.
int unguardedRead(Delegator* d, void* buffer, size_t count) noexcept {
    if (count) std::memcpy(buffer, d->pMapCursor, count);
    d->pMapCursor += count;
    return 0;
}

using Clock = std::chrono::steady_clock;

template <class Fn>
double nsPer(long count, Fn fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / double(count);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    char dir[] = "/tmp/trel-cost-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string path = std::string(dir) + "/log";
    constexpr uint32_t kLines = 20000;
    TrelLog* w = trel_create();
    if (trel_new_file_nl(w, path.c_str(), kLines, 60) != TREL_OK) return 1;
    for (uint32_t i = 0; i + 1 < kLines; ++i) {
        const std::string rec = "record " + std::to_string(i) + " with some text after it";
        if (trel_write_rec(w, rec.c_str()) != TREL_OK) return 1;
    }
    trel_destroy(w);

    TrelLog* log = trel_create();
    if (trel_open_file(log, path.c_str(), 0) != TREL_OK) return 1;
    Delegator& d = log->delegator;
    auto* const guarded = d.fnRead;

    constexpr long kOps = 20'000'000;
    constexpr long kReads = 2'000'000;
    unsigned char buf[16];
    unsigned sink = 0;
    const auto headerReads = [&] {
        for (long i = 0; i < kOps; ++i) {
            d.fnSeek(&d, long(trelAbsLineToPos(log, uint32_t(i % kLines))));
            d.fnRead(&d, buf, sizeof buf);
            sink += buf[1];
        }
    };
    const auto recordReads = [&] {
        for (long i = 0; i < kReads; ++i) {
            char* rec = nullptr;
            if (trel_read_abs_rec(log, uint32_t(i % (kLines - 1)), &rec) != TREL_OK) std::exit(1);
            sink += unsigned(rec[0]);
            std::free(rec);
        }
    };
    struct stat st;
    const int fd = trel_get_fd(log);

    std::vector<double> opG, opU, recG, recU, fs;
    for (int r = 0; r < rounds; ++r) {
        d.fnRead = guarded;
        opG.push_back(nsPer(kOps, headerReads));
        recG.push_back(nsPer(kReads, recordReads));
        d.fnRead = unguardedRead;
        opU.push_back(nsPer(kOps, headerReads));
        recU.push_back(nsPer(kReads, recordReads));
        fs.push_back(nsPer(kOps / 10, [&] {
            for (long i = 0; i < kOps / 10; ++i) sink += unsigned(fstat(fd, &st));
        }));
    }
    d.fnRead = guarded;
    std::printf("median of %d rounds (sink %u)\n", rounds, sink);
    std::printf("seek + 16-byte map read:  unguarded %.2f ns, guarded %.2f ns, +%.2f ns\n", median(opU), median(opG),
                median(opG) - median(opU));
    std::printf("trel_read_abs_rec:        unguarded %.1f ns, guarded %.1f ns, +%.1f%%\n", median(recU),
                median(recG), 100.0 * (median(recG) - median(recU)) / median(recU));
    std::printf("one fstat (the alternative, per outermost lock): %.1f ns = %.1f%% of an unguarded read\n",
                median(fs), 100.0 * median(fs) / median(recU));
    trel_destroy(log);
    unlink(path.c_str());
    rmdir(dir);
    return 0;
}
