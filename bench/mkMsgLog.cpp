// Makes (or reuses) logs of message records for the reader benchmarks:
// trelbench_mkmsglog DIR LINES... writes DIR/msg-LINES.trel, N lines of 100
// characters filled past one wrap with records of about 80 bytes: message
// records a millisecond apart (tags, severities and words cycling; one in
// a hundred says "timeout"), and one plain record in ten.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchLog.h"
#include "trelMsg.h"

namespace {

constexpr int64_t kStart = 1798045200LL * 1000000;  // 2026-12-23T17:00:00Z

std::string record(uint64_t i) {
    static const char* const kTags[] = {"sshd", "cron", "kernel", "nginx"};
    static const char* const kWords[] = {"accepted", "closed", "started", "finished", "queued"};
    std::string text = "request " + std::to_string(i) + " " + (i % 100 == 7 ? "timeout" : kWords[i % 5]);
    if (i % 10 == 3) return "plain output line " + text + " ......................";
    char prefix[kTrelMsgPrefixMax];
    const char* tag = kTags[i % 4];
    const size_t n = trelFormatMsgPrefix(prefix, sizeof prefix, kStart + int64_t(i) * 1000, int(3 << 3 | (i % 8)),
                                         tag, std::strlen(tag), int32_t(1000 + i % 50));
    return std::string(prefix, n) + text;
}

int makeMsgLog(const std::string& path, uint32_t lines) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == trelbench::logBytes(lines)) {
        TrelLog* probe = trel_create();
        uint32_t first = 0;
        const bool ok = trel_open_file(probe, path.c_str(), 0) == TREL_OK &&
                        trel_first_abs_rec(probe, &first) == TREL_OK;
        trel_destroy(probe);
        if (ok) return 0;
    }
    TrelLog* log = trel_create();
    int r = trel_new_file_nl(log, path.c_str(), lines, trelbench::kChars);
    std::string batch;
    for (uint64_t i = 0, total = uint64_t(lines) + lines / 3; r == TREL_OK && i < total; ++i) {
        batch += record(i);
        batch += '\n';
        if (batch.size() > 64 * 1024 || i + 1 == total) {
            r = trel_write_rec(log, batch.c_str());
            batch.clear();
        }
    }
    trel_destroy(log);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DIR LINES...\n", argv[0]);
        return 1;
    }
    std::filesystem::create_directories(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const uint32_t lines = uint32_t(std::strtoul(argv[i], nullptr, 10));
        const std::string path = trelbench::logPath(argv[1], lines, "msg");
        if (int r = makeMsgLog(path, lines)) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), trel_error_str(r));
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}
