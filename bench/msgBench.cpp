// trel_write_msg against trel_write_rec of the same stored bytes: one
// message record a call, on a 100,000-line log, each loop in this process.
//
// Arguments besides Google Benchmark's: --trel_dir=DIR, where the log lives.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "benchLog.h"
#include "trel.h"
#include "trelMsg.h"

namespace {

std::string gDir = TREL_BENCH_DIR;
const char kText[] = "request 4711 accepted from 10.0.0.1 port 50022";
const char kTag[] = "sshd";

TrelLog* openLog() {
    std::filesystem::create_directories(gDir);
    const std::string path = gDir + "/msg-write.trel";
    TrelLog* log = trel_create();
    if (trel_new_file_nl(log, path.c_str(), 100000, trelbench::kChars) != TREL_OK) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        std::exit(1);
    }
    return log;
}

void BM_WriteMsg(benchmark::State& state) {
    TrelLog* log = openLog();
    for (auto _ : state)
        if (trel_write_msg(log, 3 << 3 | 6, kTag, kText) != TREL_OK) state.SkipWithError("append failed");
    trel_destroy(log);
}

// The bytes trel_write_msg stores, made once: the same length of prefix.
void BM_WriteRecSameBytes(benchmark::State& state) {
    TrelLog* log = openLog();
    char prefix[kTrelMsgPrefixMax];
    const size_t n = trelFormatMsgPrefix(prefix, sizeof prefix, 1798045200LL * 1000000, 3 << 3 | 6, kTag,
                                         sizeof kTag - 1, int32_t(getpid()));
    const std::string record = std::string(prefix, n) + kText;
    for (auto _ : state)
        if (trel_write_rec(log, record.c_str()) != TREL_OK) state.SkipWithError("append failed");
    trel_destroy(log);
}

}  // namespace

BENCHMARK(BM_WriteMsg);
BENCHMARK(BM_WriteRecSameBytes);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--trel_dir=", 11) == 0) gDir = argv[i] + 11;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
