// treltail: print the newest records of a log and, with -f, follow it.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trel.h"
#include "treltoolsCommon.h"

namespace {

const char kName[] = "treltail";
const char kUsage[] = "Usage: treltail [-n K] [-f] [--from REC] [--cursor FILE] [--numbers] PATH\n";

constexpr int kPollMs = 200;          // without change notification
constexpr int kSafetyPollMs = 1000;   // with it: writers that leave no event
constexpr uint32_t kCursorEvery = 4096;  // records between cursor saves in a backlog

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Print the last records of the circular log PATH, oldest first.\n"
        "\n"
        "  -n, --lines K      print the last K records (default 10)\n"
        "      --from REC     print from absolute record number REC on instead\n"
        "  -f, --follow       keep printing records as they are appended, until\n"
        "                     interrupted (SIGINT or SIGTERM; exit status 0)\n"
        "  -c, --cursor FILE  resume after the record number stored in FILE, and store\n"
        "                     there the number of the last record printed\n"
        "  -N, --numbers      begin each record with its absolute number and a tab\n"
        "  -h, --help         show this help and exit\n"
        "      --version      show the version and exit\n"
        "\n"
        "Records overwritten before they could be printed are counted on standard\n"
        "error as \"treltail: N records lost\"; printing goes on from the oldest.\n"
        "An existing cursor FILE takes precedence over -n and --from.\n"
        "Exit status: 0 success, 1 failure, 2 bad usage.\n");
}

int usageError(const std::string& message) { return treltools::usageError(kName, kUsage, message); }

// The cursor holds one decimal record number. Returns 1 read, 0 absent, -1 bad.
int loadCursor(const char* file, uint32_t& rec) {
    FILE* f = std::fopen(file, "r");
    if (f == nullptr) {
        if (errno == ENOENT) return 0;
        std::fprintf(stderr, "%s: %s: %s\n", kName, file, std::strerror(errno));
        return -1;
    }
    char buf[32] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    while (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
    std::string text(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!treltools::parseU32(text.c_str(), rec)) {
        std::fprintf(stderr, "%s: %s: not a record number\n", kName, file);
        return -1;
    }
    return 1;
}

// Written beside the cursor and renamed over it, so a reader never sees half.
bool saveCursor(const char* file, uint32_t rec) {
    const std::string tmp = std::string(file) + ".tmp" + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "w");
    bool ok = f != nullptr && std::fprintf(f, "%u\n", rec) > 0;
    if (f != nullptr) ok = (std::fflush(f) == 0) & (fsync(fileno(f)) == 0) & (std::fclose(f) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), file) == 0) return true;
    std::fprintf(stderr, "%s: %s: %s\n", kName, file, std::strerror(errno));
    std::remove(tmp.c_str());
    return false;
}

class Tail {
public:
    Tail(TrelLog* log, const char* path, const char* cursor, bool numbers)
        : log_(log), path_(path), cursor_(cursor), numbers_(numbers) {}

    // Prints every record from next_ to the newest. False on a failure.
    bool drain() {
        for (;;) {
            if (gStop) return true;
            char* text = nullptr;
            const int r = trel_read_abs_rec(log_, next_, &text);
            if (r == TREL_OK) {
                if (numbers_) std::printf("%u\t", next_);
                std::fputs(text, stdout);
                std::free(text);
                last_ = next_++;
                printed_ = true;
                if (cursor_ && ++sinceSave_ >= kCursorEvery && !checkpoint()) return false;
                continue;
            }
            if (r == TREL_ERR_LOCK) continue;  // a writer holds the file: ask again
            if (r == TREL_EOF) return true;
            if (r == TREL_SOF) {
                uint32_t oldest = 0;
                const int f = trel_first_abs_rec(log_, &oldest);
                if (f == TREL_ERR_LOCK) continue;
                if (f == TREL_NO_LINES) return true;
                if (f != TREL_OK) return fail(f);
                const uint32_t lost = oldest - next_;  // numbers are absolute, modulo 2^32
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %u record%s lost\n", kName, lost, lost == 1 ? "" : "s");
                next_ = oldest;
                continue;
            }
            return fail(r);
        }
    }

    // Output first, then the cursor: it never claims more than was printed.
    bool checkpoint() {
        sinceSave_ = 0;
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: %s\n", kName, std::strerror(errno));
            return false;
        }
        if (cursor_ && printed_ && (!saved_ || savedRec_ != last_)) {
            if (!saveCursor(cursor_, last_)) return false;
            saved_ = true;
            savedRec_ = last_;
        }
        return true;
    }

    void start(uint32_t rec) { next_ = rec; }

private:
    bool fail(int r) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s\n", kName, path_, trel_error_str(r));
        return false;
    }

    TrelLog* log_;
    const char* path_;
    const char* cursor_;
    bool numbers_;
    uint32_t next_ = 0;
    uint32_t last_ = 0;
    bool printed_ = false;
    bool saved_ = false;
    uint32_t savedRec_ = 0;
    uint32_t sinceSave_ = 0;
};

// Where printing starts when no cursor says so: the last `count` records.
int lastRecords(TrelLog* log, uint32_t count, uint32_t& start) {
    for (;;) {
        uint32_t oldest = 0, newest = 0;
        int r = trel_first_abs_rec(log, &oldest);
        if (r == TREL_OK) r = trel_last_abs_rec(log, &newest);
        if (r == TREL_ERR_LOCK) continue;
        if (r == TREL_NO_LINES) {  // the first record appended will be number 0
            start = 0;
            return TREL_OK;
        }
        if (r != TREL_OK) return r;
        const uint32_t present = newest - oldest + 1;
        start = count >= present ? oldest : newest - count + 1;
        return TREL_OK;
    }
}

// Waits until the file may have changed, a signal arrives or the poll runs out.
class Waiter {
public:
    explicit Waiter(const char* path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0 && inotify_add_watch(fd_, path, IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Waiter() {
        if (fd_ >= 0) close(fd_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void wait() {
        if (fd_ < 0) {
            poll(nullptr, 0, kPollMs);
            return;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, kSafetyPollMs) > 0) {
            char events[4096];
            while (read(fd_, events, sizeof events) > 0) {
            }
        }
    }

private:
    int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    enum { kVersionOpt = 1000, kFromOpt };
    static const struct option options[] = {
        {"lines", required_argument, nullptr, 'n'}, {"from", required_argument, nullptr, kFromOpt},
        {"follow", no_argument, nullptr, 'f'},      {"cursor", required_argument, nullptr, 'c'},
        {"numbers", no_argument, nullptr, 'N'},     {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt}, {nullptr, 0, nullptr, 0},
    };
    uint32_t count = 10, from = 0;
    bool haveFrom = false, haveCount = false, follow = false, numbers = false;
    const char* cursor = nullptr;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":n:fc:Nh", options, nullptr)) != -1;) {
        switch (c) {
            case 'n':
                if (!treltools::parseU32(optarg, count))
                    return usageError(std::string("-n wants a number of records, not '") + optarg + "'");
                haveCount = true;
                break;
            case kFromOpt:
                if (!treltools::parseU32(optarg, from))
                    return usageError(std::string("--from wants a record number, not '") + optarg + "'");
                haveFrom = true;
                break;
            case 'f': follow = true; break;
            case 'c': cursor = optarg; break;
            case 'N': numbers = true; break;
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            case ':': return usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            default: return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (haveFrom && haveCount) return usageError("give -n or --from, not both");
    if (optind + 1 != argc) return usageError(optind == argc ? "no log file named" : "only one log file, please");
    const char* path = argv[optind];

    uint32_t resume = 0;
    const int haveCursor = cursor ? loadCursor(cursor, resume) : 0;
    if (haveCursor < 0) return 1;

    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    TrelLog* log = trel_create();
    if (log == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", kName);
        return 1;
    }
    int r = treltools::openForReading(log, path);
    if (r != TREL_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, trel_error_str(r));
        trel_destroy(log);
        return 1;
    }

    uint32_t start = 0;
    if (haveCursor > 0) {
        start = resume + 1;
    } else if (haveFrom) {
        start = from;
    } else if ((r = lastRecords(log, count, start)) != TREL_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, trel_error_str(r));
        trel_destroy(log);
        return 1;
    }

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Tail tail(log, path, cursor, numbers);
    tail.start(start);

    bool ok = tail.drain() && tail.checkpoint();
    if (ok && follow) {
        Waiter waiter(path);
        while (ok && !gStop) {
            waiter.wait();
            ok = tail.drain() && tail.checkpoint();
        }
    }
    trel_close_file(log);
    trel_destroy(log);
    return ok ? 0 : 1;
}
