// Logs the benchmarks run on: N lines of 100 characters, filled with 80-byte
// records past one wrap, so the oldest record sits a third of the way in and
// both searches have a real break to find. A file of the right size that
// opens is reused: making a 4,000,000-line log takes seconds.
#ifndef TREL_BENCH_LOG_H
#define TREL_BENCH_LOG_H

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "trel.h"

namespace trelbench {

constexpr uint16_t kChars = 100;        // data characters per line
constexpr uint32_t kLineBytes = 117;    // L for 100 characters
constexpr uint32_t kHeaderBytes = 85;   // text header
constexpr size_t kRecordBytes = 80;

inline std::string record80() {
    std::string r;
    for (size_t i = 0; r.size() < kRecordBytes; ++i) r += char('a' + i % 26);
    return r;
}

// `count` records of 80 bytes, each ending in a newline.
inline std::string batchText(size_t count) {
    const std::string one = record80() + "\n";
    std::string text;
    text.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) text += one;
    return text;
}

inline uint64_t logBytes(uint32_t lines) { return uint64_t(lines) * kLineBytes + kHeaderBytes; }

// Logs named "open" are never appended to, so their break stays a third of
// the way in and the cost of opening them depends on N alone.
inline std::string logPath(const std::string& dir, uint32_t lines, const char* kind = "log") {
    return dir + "/" + kind + "-" + std::to_string(lines) + ".trel";
}

// True when `path` already holds a log of `lines` lines that opens.
inline bool reusable(const std::string& path, uint32_t lines) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) != logBytes(lines)) return false;
    TrelLog* probe = trel_create();
    uint32_t first = 0;
    const bool ok = trel_open_file(probe, path.c_str(), 0) == TREL_OK && trel_first_abs_rec(probe, &first) == TREL_OK;
    trel_destroy(probe);
    return ok;
}

// Returns 0 when the log at `path` is ready.
inline int makeLog(const std::string& path, uint32_t lines) {
    if (reusable(path, lines)) return 0;
    TrelLog* log = trel_create();
    int r = trel_new_file_nl(log, path.c_str(), lines, kChars);
    const std::string batch = batchText(1000);
    for (uint64_t done = 0, total = uint64_t(lines) + lines / 3; r == TREL_OK && done < total;) {
        const size_t now = size_t(std::min<uint64_t>(1000, total - done));
        r = now == 1000 ? trel_write_rec(log, batch.c_str())
                        : trel_write_rec(log, batchText(now).c_str());
        done += now;
    }
    trel_destroy(log);
    return r;
}

// The main of a log maker: PROGRAM DIR LINES... makes (or reuses)
// DIR/<kind>-LINES.trel with make() and prints each path.
inline int makeLogsMain(int argc, char** argv, const char* kind, int (*make)(const std::string&, uint32_t)) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR LINES...\n", argv[0]);
        return 1;
    }
    std::filesystem::create_directories(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const uint32_t lines = uint32_t(std::strtoul(argv[i], nullptr, 10));
        const std::string path = logPath(argv[1], lines, kind);
        if (int r = make(path, lines)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), trel_error_str(r));
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}

}  // namespace trelbench

#endif
