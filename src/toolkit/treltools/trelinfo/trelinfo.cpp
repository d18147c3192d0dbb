// trelinfo: describe a log's geometry and contents, or check its lines.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "trel.h"
#include "damageNote.h"
#include "jsonOut.h"
#include "trelMsg.h"
#include "trelInspect.h"
#include "treltoolsCommon.h"
#include "trelVerify.h"

namespace {

const char kName[] = "trelinfo";
const char kUsage[] = "Usage: trelinfo [--json] [--verify] PATH\n";

constexpr size_t kReadBytes = size_t(1) << 20;

void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Describe the circular log PATH: its identity (as treltail's cursors keep it),\n"
        "variant, geometry, creation time, oldest and newest record, records present,\n"
        "lines in use, records overwritten so far (modulo 2^32 once the 32-bit\n"
        "numbering has wrapped) and whether file locks are used.\n"
        "\n"
        "  -j, --json     print the same as one JSON object\n"
        "      --verify   check every line instead and report each one that is not well\n"
        "                 formed, with its line index; exit status 1 when any is found.\n"
        "                 Appends a writer stopped inside are listed, and are no problem\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "\n"
        "Exit status: 0 success (with --verify: the log is sound), 1 failure (with\n"
        "--verify: problems found), 2 bad usage.\n");
}

// Hands every line's bytes to `visit`, reading many lines at a time.
bool forEachLine(int fd, const treltools::Geometry& g,
                 const std::function<void(uint32_t, const unsigned char*)>& visit, std::string& why) {
    const size_t L = g.lineLength;
    const size_t perRead = std::max<size_t>(1, kReadBytes / L);
    std::vector<unsigned char> buf(perRead * L);
    for (uint32_t first = 0; first < g.lines;) {
        const size_t count = std::min<size_t>(perRead, g.lines - first);
        const off_t at = off_t(g.headerSize) + off_t(first) * off_t(L);
        size_t have = 0;
        while (have < count * L) {
            const ssize_t got = pread(fd, buf.data() + have, count * L - have, at + off_t(have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                why = got < 0 ? std::strerror(errno) : "the file ends inside line " + std::to_string(first + have / L);
                return false;
            }
            have += size_t(got);
        }
        for (size_t i = 0; i < count; ++i) visit(first + uint32_t(i), buf.data() + i * L);
        first += uint32_t(count);
    }
    return true;
}

// Whether line `index` is written (not empty); false with a reason when it
// cannot be read.
bool lineWritten(int fd, const treltools::Geometry& g, const trelinfo::LineChecker& checker, uint32_t index,
                 bool& written, std::string& why) {
    const size_t L = g.lineLength;
    std::vector<unsigned char> buf(L);
    const off_t at = off_t(g.headerSize) + off_t(index) * off_t(L);
    size_t have = 0;
    while (have < L) {
        const ssize_t got = pread(fd, buf.data() + have, L - have, at + off_t(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            why = got < 0 ? std::strerror(errno) : "the file ends inside line " + std::to_string(index);
            return false;
        }
        have += size_t(got);
    }
    written = checker.written(buf.data());
    return true;
}

// The lines in use: those from the oldest record's first surviving line to
// the newest record's last line. Appends fill the lines in order from line
// 0 and then go round, so a log that has not wrapped holds line 0 to the
// newest's last line and empty lines after it, and one that has wrapped has
// the oldest line right after the newest: one to three lines read tell
// which. A log that fits neither shape (damage, bytes that appends did not
// write) has its written lines counted one by one.
bool linesInUse(int fd, const treltools::Geometry& g, bool empty, uint32_t firstLine, uint32_t lastLine,
                uint32_t& inUse, std::string& why) {
    const trelinfo::LineChecker checker(g);
    const uint32_t N = g.lines;
    bool shaped = false;
    if (N == 0) {
        inUse = 0;
        return true;
    }
    bool written = false;
    if (empty) {
        // Line 0 empty: nothing was ever appended.
        if (!lineWritten(fd, g, checker, 0, written, why)) return false;
        shaped = !written;
        inUse = 0;
    } else if (firstLine < N && lastLine < N) {
        const uint32_t next = lastLine + 1 == N ? 0 : lastLine + 1;
        if (!lineWritten(fd, g, checker, next, written, why)) return false;
        if (written) {
            // Wrapped (or just full): the oldest line follows the newest.
            shaped = firstLine == next;
            inUse = N;
        } else if (firstLine == 0) {
            // Not wrapped: the file's last line is still empty too.
            bool lastWritten = false;
            if (next != N - 1 && !lineWritten(fd, g, checker, N - 1, lastWritten, why)) return false;
            shaped = !lastWritten;
            inUse = lastLine + 1;
        }
    }
    if (shaped) return true;
    inUse = 0;
    return forEachLine(fd, g, [&](uint32_t, const unsigned char* b) { inUse += checker.written(b) ? 1 : 0; }, why);
}

constexpr uint32_t kTimeScan = 10000;  // records looked at from each end for a time

// The stored time of a message record's text, or empty for a plain record.
std::string timeOf(const char* text, size_t length) {
    length = strnlen(text, length);  // as far as a NUL, as a read gives it
    TrelMsg m;
    return trel_parse_msg(text, length, &m) == 1 ? std::string(text, kTrelMsgTimeLength) : std::string();
}

// The stored time of the first message record met walking from `from` by
// `step` (+1 or -1, modulo 2^32) over at most `count` records; empty if none.
// Records that cannot be read (overwritten meanwhile, locked for too long)
// are passed over; the damage the cursor goes past oldest first is told to
// `damage`.
std::string messageTime(TrelLog* log, uint32_t from, int step, uint32_t count, DamageNote& damage) {
    const uint32_t scan = std::min(count, kTimeScan);
    if (step > 0) {
        // Oldest first: a cursor reads many records under one lock.
        TrelCursor* cursor = trel_cursor_create(log, from);
        if (cursor == nullptr) return {};
        std::string time;
        uint32_t expected = from, newest = 0;
        bool askedAgain = false;  // at the end, though the newest number lies ahead
        while (expected - from < scan && time.empty()) {
            uint32_t rec = 0;
            const char* text = nullptr;
            size_t length = 0;
            const int r = treltools::retryLocked([&] { return trel_cursor_next(cursor, &rec, &text, &length); });
            if (r == TREL_OK) {
                askedAgain = false;
                const unsigned flags = trel_cursor_flags(cursor);
                if (damageNoteWanted(flags)) damageNoteRecord(&damage, expected, rec, flags);
                expected = rec + 1;
                time = timeOf(text, length);
            } else if (r == TREL_EOF && askedAgain) {
                damageNoteEnd(&damage, expected, newest);
                break;
            } else if (r == TREL_EOF) {
                if (!damageNoteSuspectEnd(log, expected, &newest)) break;
                askedAgain = true;
            } else {
                trel_cursor_seek(cursor, ++expected);  // it stays on a number it cannot give
            }
        }
        trel_cursor_destroy(cursor);
        return time;
    }
    for (uint32_t k = 0; k < scan; ++k) {
        char* text = nullptr;
        const int r = treltools::retryLocked([&] { return trel_read_abs_rec(log, from - k, &text); });
        if (r != TREL_OK) continue;
        const std::string time = timeOf(text, std::strlen(text));
        std::free(text);
        if (!time.empty()) return time;
    }
    return {};
}

int info(int fd, const char* path, const treltools::Geometry& g, bool json) {
    TrelLog* log = trel_create();
    if (log == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", kName);
        return 1;
    }
    int r = treltools::openForReading(log, path);
    uint32_t oldest = 0, newest = 0;
    bool empty = false;
    uint32_t firstLine = 0, lastLine = 0;
    if (r == TREL_OK) {
        // Both ends under one read lock, so that the lines between them are
        // one state of the file.
        TrelInspectEnds ends{};
        r = treltools::retryLocked([&] { return trelInspectEnds(log, &ends); });
        oldest = ends.oldest;
        newest = ends.newest;
        firstLine = ends.oldestLine;
        lastLine = ends.newestLine;
        if (r == TREL_NO_LINES) {
            empty = true;
            r = TREL_OK;
        }
    }
    if (r != TREL_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, treltools::resultText(r).c_str());
        trel_destroy(log);
        return 1;
    }
    std::string oldestTime, newestTime;
    DamageNote damage;
    damageNoteInit(&damage, kName, path);
    if (!empty) {
        oldestTime = messageTime(log, oldest, 1, newest - oldest + 1, damage);
        if (!oldestTime.empty()) newestTime = messageTime(log, newest, -1, newest - oldest + 1, damage);
    }
    // The library's own finding: no file locks on a network file system.
    const bool network = !trelInspectUsesFileLocks(log);
    trel_close_file(log);
    trel_destroy(log);

    uint32_t inUse = 0;
    std::string why;
    if (!linesInUse(fd, g, empty, firstLine, lastLine, inUse, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    std::string id;
    if (!treltools::logIdentity(fd, id, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    const uint32_t present = empty ? 0 : newest - oldest + 1;
    const uint32_t overwritten = empty ? 0 : oldest;
    const char* variant = treltools::variantName(g.format);

    if (json) {
        std::printf("{\"path\": %s, \"log\": %s, \"variant\": %s, \"file_size\": %u, "
                    "\"actual_file_size\": %llu, \"line_length\": %u, \"data_bytes_per_line\": %u, \"lines\": %u, ",
                    treltools::jsonString(path).c_str(), treltools::jsonString(id).c_str(),
                    treltools::jsonString(variant).c_str(), g.fileSize,
                    static_cast<unsigned long long>(g.actualSize),
                    unsigned(g.lineLength), g.dataBytes, g.lines);
        if (g.text) std::printf("\"created\": %s, ", treltools::jsonString(treltools::isoTime(g.created)).c_str());
        if (empty)
            std::printf("\"oldest_record\": null, \"newest_record\": null, ");
        else
            std::printf("\"oldest_record\": %u, \"newest_record\": %u, ", oldest, newest);
        // Only a log with message records has a time range.
        if (!oldestTime.empty())
            std::printf("\"oldest_time\": %s, \"newest_time\": %s, ", treltools::jsonString(oldestTime).c_str(),
                        treltools::jsonString(newestTime).c_str());
        std::printf("\"records_present\": %u, \"lines_in_use\": %u, \"records_overwritten\": %u, "
                    "\"file_locks\": %s, \"file_system\": \"%s\"}\n",
                    present, inUse, overwritten, network ? "false" : "true", network ? "network" : "local");
    } else {
        std::printf("file: %s\nlog: %s\n", path, id.c_str());
        std::printf("variant: %s\n", variant);
        std::printf("file size: %u bytes", g.fileSize);
        if (g.actualSize != g.fileSize)
            std::printf(" (the file holds %llu)", static_cast<unsigned long long>(g.actualSize));
        std::printf("\nline length: %u bytes (%u data bytes per line)\n", unsigned(g.lineLength), g.dataBytes);
        std::printf("lines: %u\n", g.lines);
        if (g.text) std::printf("created: %s\n", treltools::isoTime(g.created).c_str());
        if (empty)
            std::printf("oldest record: none\nnewest record: none\n");
        else
            std::printf("oldest record: %u\nnewest record: %u\n", oldest, newest);
        if (!oldestTime.empty()) std::printf("time range: %s to %s\n", oldestTime.c_str(), newestTime.c_str());
        std::printf("records present: %u\nlines in use: %u\nrecords overwritten: %u\n", present, inUse, overwritten);
        std::printf("file locks: %s\n", network ? "not used (network file system)" : "used (local file system)");
    }
    return damage.damaged ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    treltools::ensureStandardDescriptors();
    enum { kVersionOpt = 1000, kVerifyOpt };
    static const struct option options[] = {
        {"json", no_argument, nullptr, 'j'},          {"verify", no_argument, nullptr, kVerifyOpt},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false, check = false;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":jh", options, nullptr)) != -1;) {
        switch (c) {
            case 'j': json = true; break;
            case kVerifyOpt: check = true; break;
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            default: return treltools::optionError(kName, kUsage, c, argv);
        }
    }
    if (int bad = treltools::oneLogOperand(kName, kUsage, argc)) return bad;
    const char* path = argv[optind];

    std::string why;
    const int fd = treltools::openRegularFile(path, why);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    treltools::Geometry g;
    if (!treltools::readGeometry(fd, g, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        close(fd);
        return 1;
    }
    int status = check ? trelinfo::verify(fd, path, g, json) : info(fd, path, g, json);
    if (!treltools::standardOutputOk(kName)) status = 1;
    close(fd);
    return status;
}
