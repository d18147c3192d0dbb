// The checksummed variant and damaged logs, each beside the plain case it is
// judged by: appends with and without checksums, cursor reads of both
// variants, and cursor reads of a log with damaged lines against the same
// log undamaged.
//
// Arguments besides Google Benchmark's: --trel_dir=DIR, where the logs live.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "trel.h"

namespace {

std::string gDir = TREL_BENCH_DIR;
constexpr uint32_t kLines = 100000;
constexpr uint16_t kChars = 100;
constexpr uint32_t kDamageEvery = 1000;  // one zeroed line in so many

std::string text80(uint32_t i) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%08u worker event with a text of some eighty characters, as logs have", i);
    return std::string(buf).substr(0, 80);
}

// A full log (it has wrapped once) of 80-byte records; damaged: one line in
// kDamageEvery zeroed in place.
std::string makeLog(bool checksums, bool damaged) {
    std::filesystem::create_directories(gDir);
    const std::string path = gDir + "/integrity-" + (checksums ? "crc" : "plain") + (damaged ? "-damaged" : "") + ".trel";
    if (std::filesystem::exists(path)) return path;
    const std::string tmp = path + ".tmp";
    TrelLog* log = trel_create();
    if (trel_new_file_ex(log, tmp.c_str(), kLines, kChars, checksums ? TREL_CREATE_CHECKSUMS : 0u) != TREL_OK) {
        std::perror("create");
        std::exit(1);
    }
    std::string batch;
    for (uint32_t i = 0; i < kLines + kLines / 3; ++i) {
        batch += text80(i) + "\n";
        if (batch.size() > 64 * 1024) {
            trel_write_rec(log, batch.c_str());
            batch.clear();
        }
    }
    if (!batch.empty()) trel_write_rec(log, batch.c_str());
    const uint16_t L = uint16_t(kChars + 1 + (checksums ? 24 : 16));
    trel_close_file(log);
    trel_destroy(log);
    if (damaged) {
        const int fd = open(tmp.c_str(), O_RDWR);
        const std::string zeros(L, '\0');
        for (uint32_t line = 17; line < kLines; line += kDamageEvery)
            if (pwrite(fd, zeros.data(), L, off_t(85) + off_t(line) * L) != L) std::perror("pwrite");
        close(fd);
    }
    std::filesystem::rename(tmp, path);
    return path;
}

void BM_AppendVariant(benchmark::State& state) {
    const bool crc = state.range(0) != 0;
    const std::string path = gDir + (crc ? "/append-crc.trel" : "/append-plain.trel");
    std::filesystem::create_directories(gDir);
    TrelLog* log = trel_create();
    if (trel_new_file_ex(log, path.c_str(), kLines, kChars, crc ? TREL_CREATE_CHECKSUMS : 0u) != TREL_OK)
        state.SkipWithError("create failed");
    const std::string rec = text80(7);
    for (auto _ : state)
        if (trel_write_rec(log, rec.c_str()) != TREL_OK) state.SkipWithError("append failed");
    trel_close_file(log);
    trel_destroy(log);
    state.SetLabel(crc ? "checksums" : "plain");
}

// Every record of the log through one cursor, per iteration; time per record.
void BM_CursorVariant(benchmark::State& state) {
    const bool crc = state.range(0) != 0, damaged = state.range(1) != 0;
    const std::string path = makeLog(crc, damaged);
    TrelLog* log = trel_create();
    if (trel_open_file(log, path.c_str(), 0) != TREL_OK) state.SkipWithError("open failed");
    uint32_t first = 0;
    trel_first_abs_rec(log, &first);
    uint64_t records = 0, marked = 0;
    for (auto _ : state) {
        TrelCursor* c = trel_cursor_create(log, first);
        uint32_t rec;
        const char* text;
        size_t length;
        while (trel_cursor_next(c, &rec, &text, &length) == TREL_OK) {
            benchmark::DoNotOptimize(text);
            marked += trel_cursor_flags(c) != 0;
            ++records;
        }
        trel_cursor_destroy(c);
    }
    if (damaged && marked == 0) state.SkipWithError("no damage seen");
    state.SetItemsProcessed(int64_t(records));
    state.counters["ns_per_record"] =
        benchmark::Counter(double(records), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    trel_close_file(log);
    trel_destroy(log);
    state.SetLabel(std::string(crc ? "checksums" : "plain") + (damaged ? ", damaged" : ""));
}

}  // namespace

BENCHMARK(BM_AppendVariant)->Arg(0)->Arg(1);
BENCHMARK(BM_CursorVariant)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--trel_dir=", 11) == 0)
            gDir = argv[i] + 11;
        else
            rest.push_back(argv[i]);
    }
    int n = int(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
