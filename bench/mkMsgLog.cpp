// Makes (or reuses) logs of message records for the reader benchmarks:
// trelbench_mkmsglog DIR LINES... writes DIR/msg-LINES.trel, N lines of 100
// characters filled past one wrap with records of about 80 bytes: message
// records a millisecond apart (tags, severities and words cycling; one in
// a hundred says "timeout"), and one plain record in ten.
#include <cstring>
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
    if (trelbench::reusable(path, lines)) return 0;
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

int main(int argc, char** argv) { return trelbench::makeLogsMain(argc, argv, "msg", makeMsgLog); }
