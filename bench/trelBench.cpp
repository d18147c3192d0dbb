// In-process figures: each library loop next to the loop it is judged by,
// run in the same process so that the driver can take ratios.
//
// Arguments besides Google Benchmark's: --trel_dir=DIR, where the logs live.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#ifdef TREL_BENCH_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#endif

#include "benchLog.h"
#include "trel.h"

namespace {

using namespace trelbench;

std::string gDir = TREL_BENCH_DIR;
constexpr uint32_t kMainLines = 1000000;
constexpr int kBatch = 1000;

const std::string& logFor(uint32_t lines, const char* kind = "log") {
    static std::deque<std::pair<std::string, std::string>> ready;  // references stay valid
    std::string path = logPath(gDir, lines, kind);
    for (auto& [key, p] : ready)
        if (key == path) return p;
    std::filesystem::create_directories(gDir);
    if (makeLog(path, lines) != TREL_OK) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        std::exit(1);
    }
    ready.emplace_back(path, path);
    return ready.back().second;
}

// A plain file of the main log's size and contents, for the floors to write.
std::string floorFile() {
    const std::string path = gDir + "/floor.bin";
    const std::string& log = logFor(kMainLines);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) != logBytes(kMainLines))
        std::filesystem::copy_file(log, path, std::filesystem::copy_options::overwrite_existing);
    return path;
}

struct Log {
    TrelLog* h = trel_create();
    Log(const std::string& path, int backend, int access, benchmark::State& state) {
        trel_setAccessMode(h, backend);
        if (int r = trel_open_file(h, path.c_str(), access)) state.SkipWithError(trel_error_str(r));
    }
    ~Log() {
        trel_close_file(h);
        trel_destroy(h);
    }
};

const char* backendName(int64_t b) { return b == TREL_ACCESS_FILE ? "stream" : "mmap"; }

// The line an append of the 80-byte record writes, built once: the floor
// copies it and makes the host calls, nothing more.
std::string lineImage() {
    char head[17];
    std::snprintf(head, sizeof head, "[%08x %04x]", 0x1234u, unsigned(kRecordBytes + 1));
    std::string line = head + record80();
    line.resize(kLineBytes - 1, '.');
    return line + "\n";
}

struct Flock {
    struct flock wr{}, un{};
    Flock() {
        wr.l_type = F_WRLCK;
        wr.l_whence = SEEK_SET;
        un.l_type = F_UNLCK;
        un.l_whence = SEEK_SET;
    }
};

// ---- Append, one record per call -------------------------------------------

void BM_Append(benchmark::State& state) {
    Log log(logFor(uint32_t(state.range(1))), int(state.range(0)), 1, state);
    const std::string rec = record80();
    for (auto _ : state)
        if (trel_write_rec(log.h, rec.c_str()) != TREL_OK) state.SkipWithError("append failed");
    state.SetLabel(backendName(state.range(0)));
}

// Lock, copy one line into the mapping (or pwrite it), msync, futimens, unlock.
void BM_AppendFloor(benchmark::State& state) {
    const bool mapped = state.range(0) != TREL_ACCESS_FILE;
    const std::string path = floorFile();
    const int fd = open(path.c_str(), O_RDWR);
    const size_t size = logBytes(kMainLines);
    void* map = mapped ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
    if (fd < 0 || map == MAP_FAILED) {
        state.SkipWithError("cannot open the floor file");
        return;
    }
    auto* base = static_cast<unsigned char*>(map);
    const std::string line = lineImage();
    const Flock lk;
    uint32_t next = 0;
    for (auto _ : state) {
        fcntl(fd, F_SETLK, &lk.wr);
        const off_t pos = kHeaderBytes + off_t(next) * kLineBytes;
        if (mapped) {
            std::memcpy(base + pos, line.data(), kLineBytes);
            msync(map, size, MS_ASYNC);
        } else if (pwrite(fd, line.data(), kLineBytes, pos) != ssize_t(kLineBytes)) {
            state.SkipWithError("pwrite failed");
        }
        futimens(fd, nullptr);
        fcntl(fd, F_SETLK, &lk.un);
        next = next + 1 == kMainLines ? 0 : next + 1;
    }
    if (mapped) munmap(map, size);
    close(fd);
    state.SetLabel(backendName(state.range(0)));
}

// ---- Append, 1,000 records per call ----------------------------------------

void BM_AppendBatch(benchmark::State& state) {
    Log log(logFor(kMainLines), int(state.range(0)), 1, state);
    const std::string text = batchText(kBatch);
    for (auto _ : state)
        if (trel_write_rec(log.h, text.c_str()) != TREL_OK) state.SkipWithError("append failed");
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel(backendName(state.range(0)));
}

// The same bytes, one write(2) per call, to a plain file kept below the log's size.
void BM_AppendBatchWrite(benchmark::State& state) {
    const std::string path = gDir + "/plain.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string text = batchText(kBatch);
    const off_t limit = off_t(logBytes(kMainLines));
    off_t at = 0;
    for (auto _ : state) {
        if (at + off_t(text.size()) > limit) at = lseek(fd, 0, SEEK_SET);
        if (write(fd, text.data(), text.size()) != ssize_t(text.size())) state.SkipWithError("write failed");
        at += off_t(text.size());
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

#ifdef TREL_BENCH_SPDLOG
// What users pick instead: a rotating file of the log's size; the message
// alone is written ("%v") so both sides store the same record bytes.
void BM_Spdlog(benchmark::State& state) {
    const bool flushEach = state.range(0) != 0;
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        gDir + "/spdlog.log", size_t(logBytes(kMainLines)), 1);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%v");
    if (flushEach) logger.flush_on(spdlog::level::trace);
    const std::string rec = record80();
    for (auto _ : state) logger.info(rec);
    logger.flush();
    state.SetLabel(flushEach ? "flush each" : "buffered");
}
#endif

// ---- Reading and opening ---------------------------------------------------

struct Rng {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

void BM_ReadRandom(benchmark::State& state) {
    Log log(logFor(uint32_t(state.range(1))), int(state.range(0)), 0, state);
    uint32_t first = 0, last = 0;
    trel_first_abs_rec(log.h, &first);
    trel_last_abs_rec(log.h, &last);
    const uint64_t count = uint64_t(last - first) + 1;
    if (state.range(0) != TREL_ACCESS_FILE) {
        // A new map starts with no page mapped: touch every 64 KiB once, so
        // that the loop measures reads, not first-touch page faults.
        for (uint64_t i = 0; i < count; i += 256) {
            char* text = nullptr;
            trel_read_abs_rec(log.h, first + uint32_t(i), &text);
            std::free(text);
        }
    }
    Rng rng;
    for (auto _ : state) {
        char* text = nullptr;
        if (trel_read_abs_rec(log.h, first + uint32_t(rng.next() % count), &text) != TREL_OK)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetLabel(backendName(state.range(0)));
}

// Read-only, as the dump opens: both searches walk to the break in the numbering.
void BM_Open(benchmark::State& state) {
    const std::string& path = logFor(uint32_t(state.range(1)), "open");
    TrelLog* log = trel_create();
    trel_setAccessMode(log, int(state.range(0)));
    for (auto _ : state) {
        if (trel_open_file(log, path.c_str(), 0) != TREL_OK) state.SkipWithError("open failed");
        trel_close_file(log);
        trel_setAccessMode(log, int(state.range(0)));
    }
    trel_destroy(log);
    state.SetLabel(backendName(state.range(0)));
}

constexpr int64_t kMmap = TREL_ACCESS_MMAP, kStream = TREL_ACCESS_FILE;
const std::vector<int64_t> kScale = {1000, 10000, 100000, 1000000, 4000000};

void scaled(benchmark::internal::Benchmark* b) {
    for (int64_t backend : {kMmap, kStream})
        for (int64_t n : kScale) b->Args({backend, n});
}

}  // namespace

BENCHMARK(BM_Append)->Apply(scaled);
BENCHMARK(BM_AppendFloor)->Arg(kMmap)->Arg(kStream);
BENCHMARK(BM_AppendBatch)->Arg(kMmap)->Arg(kStream);
BENCHMARK(BM_AppendBatchWrite);
#ifdef TREL_BENCH_SPDLOG
BENCHMARK(BM_Spdlog)->Arg(1)->Arg(0);
#endif
BENCHMARK(BM_ReadRandom)->Apply(scaled);
BENCHMARK(BM_Open)->Apply(scaled)->Unit(benchmark::kMicrosecond);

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
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
