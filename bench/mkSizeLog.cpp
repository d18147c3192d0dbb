// Makes (or reuses) the logs of the record-size sweep and of the long-record
// mix, lines of 100 characters as every bench log:
//   trelbench_mksizelog DIR size SIZE...  DIR/size-SIZE.trel: records of
//       SIZE bytes, about 24 MB of text, filled past one wrap
//   trelbench_mksizelog DIR long10 long0  DIR/long10.trel: ten records of
//       64,000 bytes spread among 90,000 records of 80 bytes; long0.trel the
//       same 90,000 without them; 100,000 lines each, not wrapped
// Prints each path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "benchLog.h"

namespace {

constexpr uint64_t kSweepText = 24u << 20;  // text a sweep log holds
constexpr uint32_t kMixLines = 100000;
constexpr uint64_t kMixShort = 90000, kMixLong = 10, kLongBytes = 64000;

// Lines a record of n bytes takes.
uint32_t linesOf(size_t n) { return uint32_t(n == 0 ? 1 : (n + trelbench::kChars - 1) / trelbench::kChars); }

// A record of n bytes, no newline, that varies with i.
std::string record(size_t n, uint64_t i) {
    std::string r(n, ' ');
    for (size_t k = 0; k < n; ++k) r[k] = char('a' + (k + i) % 26);
    return r;
}

// Appends the records that write() gives, in batches of about 256 KB.
template <typename Next>
int fill(const std::string& path, uint32_t lines, uint64_t count, Next next) {
    TrelLog* log = trel_create();
    int r = trel_new_file_nl(log, path.c_str(), lines, trelbench::kChars);
    std::string batch;
    for (uint64_t i = 0; r == TREL_OK && i < count; ++i) {
        batch += next(i);
        batch += '\n';
        if (batch.size() > (256u << 10) || i + 1 == count) {
            r = trel_write_rec(log, batch.c_str());
            batch.clear();
        }
    }
    trel_destroy(log);
    return r;
}

int sizeLog(const std::string& dir, size_t size) {
    const uint32_t per = linesOf(size);
    const uint64_t held = kSweepText / size + 1;  // records the log holds
    const uint32_t lines = uint32_t(held * per);
    const std::string path = dir + "/size-" + std::to_string(size) + ".trel";
    if (!trelbench::reusable(path, lines)) {
        if (int r = fill(path, lines, held + held / 3, [&](uint64_t i) { return record(size, i); })) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), trel_error_str(r));
            return 1;
        }
    }
    std::printf("%s\n", path.c_str());
    return 0;
}

int mixLog(const std::string& dir, bool withLong) {
    const std::string path = dir + (withLong ? "/long10.trel" : "/long0.trel");
    if (!trelbench::reusable(path, kMixLines)) {
        const uint64_t every = kMixShort / kMixLong;
        const uint64_t count = kMixShort + (withLong ? kMixLong : 0);
        // With them, each long record follows the short ones of its stretch.
        const int r = fill(path, kMixLines, count, [&](uint64_t i) {
            if (withLong && i % (every + 1) == every / 2) return record(kLongBytes, i);
            return record(trelbench::kRecordBytes, i);
        });
        if (r != TREL_OK) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), trel_error_str(r));
            return 1;
        }
    }
    std::printf("%s\n", path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR size SIZE... | DIR long10 long0\n", argv[0]);
        return 1;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    if (std::strcmp(argv[2], "size") == 0) {
        for (int i = 3; i < argc; ++i) {
            const unsigned long size = std::strtoul(argv[i], nullptr, 10);
            if (size == 0 || size > 65519) {
                std::fprintf(stderr, "%s: not a record size (1 to 65519)\n", argv[i]);
                return 1;
            }
            if (sizeLog(dir, size_t(size))) return 1;
        }
        return 0;
    }
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "long10") != 0 && std::strcmp(argv[i], "long0") != 0) {
            std::fprintf(stderr, "%s: expected long10 or long0\n", argv[i]);
            return 1;
        }
        if (mixLog(dir, std::strcmp(argv[i], "long10") == 0)) return 1;
    }
    return 0;
}
