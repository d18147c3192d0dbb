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

#include "cursorFile.h"
#include "trel.h"
#include "treltoolsCommon.h"

namespace {

using treltools::Cursor;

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
        "  -n, --records K    print the last K records (default 10; --lines is the old\n"
        "                     spelling)\n"
        "      --from REC     print from absolute record number REC on instead\n"
        "  -f, --follow       keep printing records as they are appended, until\n"
        "                     interrupted (SIGINT or SIGTERM; exit status 0); a log\n"
        "                     re-created or renamed over PATH is followed from its\n"
        "                     oldest record, a removed one is waited for\n"
        "  -c, --cursor FILE  resume where the run that last stored FILE stopped, and\n"
        "                     store there where this one stops\n"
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

// The ends of the open log; false for an empty one.
struct Ends {
    int result = TREL_OK;
    bool empty = true;
    uint32_t oldest = 0, newest = 0;
};

Ends ends(TrelLog* log) {
    Ends e;
    e.result = treltools::retryLocked([&] { return trel_first_abs_rec(log, &e.oldest); });
    if (e.result == TREL_OK) e.result = treltools::retryLocked([&] { return trel_last_abs_rec(log, &e.newest); });
    if (e.result == TREL_NO_LINES) e.result = TREL_OK;
    else if (e.result == TREL_OK) e.empty = false;
    return e;
}

// Whether a comes after b, modulo 2^32.
bool after(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// What became of the path since the log was opened.
enum class PathState { kSame, kGone, kRecreated, kReplaced };

class Tail {
public:
    Tail(const char* path, const char* cursor, bool numbers) : path_(path), cursorFile_(cursor), numbers_(numbers) {}
    ~Tail() { close(); }
    Tail(const Tail&) = delete;
    Tail& operator=(const Tail&) = delete;

    // Opens the path; false with the library's result in `result`.
    bool open(int& result) {
        close();
        log_ = trel_create();
        if (log_ == nullptr) {
            result = TREL_ERR_NOMEM;
            return false;
        }
        result = treltools::openForReading(log_, path_);
        std::string why;
        struct stat st;
        const int fd = result == TREL_OK ? trel_get_fd(log_) : -1;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !treltools::logIdentity(fd, id_, why)))
            result = TREL_ERR_NOT_LOG;
        if (result != TREL_OK) {
            close();
            return false;
        }
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        const Ends e = ends(log_);
        haveOldest_ = e.result == TREL_OK && !e.empty;
        oldest_ = e.oldest;
        return true;
    }

    void close() {
        trel_cursor_destroy(reader_);  // before the handle it borrows
        reader_ = nullptr;
        trel_destroy(log_);
        log_ = nullptr;
    }

    // Where printing starts without a cursor: the last `count` records, or
    // for an empty log the first one it will hold.
    int startLast(uint32_t count) {
        const Ends e = ends(log_);
        if (e.result != TREL_OK) return e.result;
        if (e.empty) {
            startAtOldest();
        } else {
            const uint32_t present = e.newest - e.oldest + 1;
            next_ = count >= present ? e.oldest : e.newest - count + 1;
        }
        return TREL_OK;
    }

    void startAt(uint32_t rec) { next_ = rec; }

    // Goes on where a cursor left off, unless it belongs to another log.
    int resume(const Cursor& c) {
        const Ends e = ends(log_);
        if (e.result != TREL_OK) return e.result;
        const bool sameLog = c.log.empty() ||
                             (c.log == id_ && !(c.haveOldest && (e.empty || after(c.oldest, e.oldest))));
        if (!sameLog) {
            std::fprintf(stderr, "%s: log was re-created\n", kName);
            startAtOldest();
            return TREL_OK;
        }
        next_ = c.next;
        const uint32_t end = e.empty ? 0 : e.newest + 1;
        if (after(next_, end)) {
            std::fprintf(stderr, "%s: %s: cursor %s is ahead of the newest record (%s); going on from the end\n", kName,
                         cursorFile_, std::to_string(next_).c_str(),
                         e.empty ? "none" : std::to_string(e.newest).c_str());
            next_ = end;
        }
        return TREL_OK;
    }

    // Prints every record from next_ to the newest. False on a failure
    // (reported unless `quiet`; a follower first looks at the path).
    bool drain(bool quiet = false) {
        if (log_ == nullptr) return true;
        if (atOldest_) {
            const Ends e = ends(log_);
            if (e.result != TREL_OK) return fail(e.result, quiet);
            if (e.empty) return true;
            next_ = e.oldest;
            atOldest_ = false;
        }
        if (reader_ == nullptr && (reader_ = trel_cursor_create(log_, next_)) == nullptr)
            return fail(TREL_ERR_NOMEM, quiet);
        if (readerAt_ != next_) trel_cursor_seek(reader_, next_);
        readerAt_ = next_;
        for (;;) {
            if (gStop) return true;
            uint32_t rec = 0;
            const char* text = nullptr;
            size_t length = 0;
            const int r = treltools::retryLocked([&] { return trel_cursor_next(reader_, &rec, &text, &length); });
            if (r == TREL_OK) {
                if (!record(rec, text, length)) return false;
                readerAt_ = next_ = rec + 1;
                if (cursorFile_ && ++sinceSave_ >= kCursorEvery && !checkpoint()) return false;
                continue;
            }
            if (r == TREL_EOF) return true;
            if (r != TREL_SOF) return fail(r, quiet);
            const Ends e = ends(log_);
            if (e.result != TREL_OK) return fail(e.result, quiet);
            if (e.empty) return true;
            const uint32_t lost = e.oldest - next_;  // numbers are absolute, modulo 2^32
            std::fflush(stdout);
            std::fprintf(stderr, "%s: %u record%s lost\n", kName, lost, lost == 1 ? "" : "s");
            readerAt_ = next_ = e.oldest;
            trel_cursor_seek(reader_, next_);
        }
    }

    // Output first, then the cursor: it never claims more than was printed.
    bool checkpoint() {
        sinceSave_ = 0;
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "%s: %s\n", kName, std::strerror(errno));
            return false;
        }
        if (cursorFile_ == nullptr || log_ == nullptr) return true;
        Cursor c;
        c.log = id_;
        c.next = next_;
        const Ends e = ends(log_);
        if (e.result == TREL_OK && !e.empty) {
            c.haveOldest = true;
            c.oldest = e.oldest;
            if (atOldest_) c.next = e.oldest;
        }
        if (saved_ && c == savedCursor_) return true;
        std::string why;
        if (!treltools::saveCursor(cursorFile_, c, why)) {
            std::fprintf(stderr, "%s: %s: %s\n", kName, cursorFile_, why.c_str());
            return false;
        }
        saved_ = true;
        savedCursor_ = c;
        return true;
    }

    // Compares the path with the log open: another file there, a new log in
    // the same file, or nothing.
    PathState look() {
        struct stat st;
        if (stat(path_, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathState::kGone : PathState::kSame;
        if (log_ == nullptr) return PathState::kReplaced;
        if (st.st_dev != dev_ || st.st_ino != ino_) return PathState::kReplaced;
        std::string id, why;
        if (!treltools::logIdentity(trel_get_fd(log_), id, why) || id != id_) return PathState::kRecreated;
        // The same header again (same geometry, same second): the numbering
        // falls back only in a new log.
        const Ends e = ends(log_);
        if (e.result == TREL_OK && haveOldest_ && (e.empty || after(oldest_, e.oldest))) return PathState::kRecreated;
        if (e.result == TREL_OK && !e.empty) {
            haveOldest_ = true;
            oldest_ = e.oldest;
        }
        return PathState::kSame;
    }

    // Follows the path as it changes; false on a failure.
    bool follow() {
        PathState state = look();
        if (state == PathState::kGone) {
            if (!gone_) {
                if (log_ != nullptr) drain(true);  // what was appended before it went
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %s: log was removed; waiting for it to return\n", kName, path_);
            }
            gone_ = true;
            return true;
        }
        if (state == PathState::kReplaced && log_ != nullptr) drain(true);  // the old file is still whole
        if (state != PathState::kSame || log_ == nullptr) {
            const std::string oldId = id_;
            int r;
            if (!open(r)) return true;  // not a log yet: being made; look again later
            if (state == PathState::kRecreated || id_ != oldId) {
                std::fflush(stdout);
                std::fprintf(stderr, "%s: log was re-created\n", kName);
                startAtOldest();
            }
        }
        gone_ = false;
        if (drain(true) && checkpoint()) return true;
        // A log changed under the read: look at the path again before failing.
        state = look();
        if (state != PathState::kSame) {
            if (state != PathState::kGone) close();
            return true;
        }
        return drain() && checkpoint();
    }

private:
    // The one place where a record goes out.
    bool record(uint32_t rec, const char* text, size_t length) {
        if (numbers_) std::printf("%u\t", rec);
        // As far as a NUL, as the text of a per-record read was printed.
        const size_t n = strnlen(text, length);
        return std::fwrite(text, 1, n, stdout) == n || outputFailed();
    }

    bool outputFailed() {
        std::fprintf(stderr, "%s: %s\n", kName, std::strerror(errno));
        return false;
    }

    void startAtOldest() {
        atOldest_ = true;
        next_ = 0;
    }

    bool fail(int r, bool quiet) {
        if (quiet) return false;
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s\n", kName, path_, treltools::resultText(r).c_str());
        return false;
    }

    const char* path_;
    const char* cursorFile_;
    bool numbers_;
    TrelLog* log_ = nullptr;
    TrelCursor* reader_ = nullptr;  // reads from readerAt_ on
    uint32_t readerAt_ = 0;
    std::string id_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool haveOldest_ = false;
    uint32_t oldest_ = 0;
    uint32_t next_ = 0;
    bool atOldest_ = false;
    bool gone_ = false;
    bool saved_ = false;
    Cursor savedCursor_;
    uint32_t sinceSave_ = 0;
};

// Waits until the log may have changed, a signal arrives, the poll runs out
// or standard output breaks (a reader such as `head` went away).
class Waiter {
public:
    explicit Waiter(const char* path) : path_(path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return;
        // The folder, for a log renamed over the path, removed or made anew.
        std::string dir = path;
        const size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
        watchFile();
    }
    ~Waiter() {
        if (fd_ >= 0) ::close(fd_);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    // False once standard output has broken.
    bool wait() {
        struct pollfd p[2] = {{STDOUT_FILENO, 0, 0}, {fd_, POLLIN, 0}};
        const int n = poll(p, fd_ >= 0 ? 2 : 1, fd_ >= 0 ? kSafetyPollMs : kPollMs);
        if (n > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        if (fd_ >= 0 && n > 0 && (p[1].revents & POLLIN)) {
            char events[4096];
            while (read(fd_, events, sizeof events) > 0) {
            }
            watchFile();  // a new file at the path needs a watch of its own
        }
        return true;
    }

private:
    void watchFile() {
        if (fileWatch_ >= 0) inotify_rm_watch(fd_, fileWatch_);
        fileWatch_ = inotify_add_watch(fd_, path_, IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE);
    }

    const char* path_;
    int fd_ = -1;
    int fileWatch_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    treltools::ensureStandardDescriptors();
    enum { kVersionOpt = 1000, kFromOpt };
    static const struct option options[] = {
        {"records", required_argument, nullptr, 'n'}, {"lines", required_argument, nullptr, 'n'},  // the old name
        {"from", required_argument, nullptr, kFromOpt},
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
            default: return treltools::optionError(kName, kUsage, c, argv);
        }
    }
    if (haveFrom && haveCount) return usageError("give -n or --from, not both");
    if (int bad = treltools::oneLogOperand(kName, kUsage, argc)) return bad;
    const char* path = argv[optind];

    Cursor saved;
    std::string why;
    const int haveCursor = cursor ? treltools::loadCursor(cursor, saved, why) : 0;
    if (haveCursor < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, cursor, why.c_str());
        return 1;
    }

    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    if (const std::string why = treltools::notALogFile(path); !why.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    Tail tail(path, cursor, numbers);
    int r;
    if (tail.open(r)) {
        if (haveCursor > 0)
            r = tail.resume(saved);
        else if (haveFrom)
            tail.startAt(from);
        else
            r = tail.startLast(count);
    }
    if (r != TREL_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, treltools::resultText(r).c_str());
        return 1;
    }

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    bool ok = tail.drain() && tail.checkpoint();
    if (ok && follow) {
        Waiter waiter(path);
        while (ok && !gStop) {
            if (!waiter.wait()) {
                // As a write to it would: end as by SIGPIPE, or fail if that is ignored.
                signal(SIGPIPE, SIG_DFL);
                raise(SIGPIPE);
                return 1;
            }
            ok = tail.follow();
        }
    }
    return ok ? 0 : 1;
}
