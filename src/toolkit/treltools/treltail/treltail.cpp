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
#include <memory>
#include <string>
#include <vector>

#include "jsonOut.h"
#include "msgFilter.h"
#include "textCut.h"
#include "cursorFile.h"
#include "damageNote.h"
#include "trel.h"
#include "treltoolsCommon.h"

namespace {

using treltools::Cursor;

const char kName[] = "treltail";
const char kUsage[] =
    "Usage: treltail [-n K] [-f] [--from REC] [--cursor FILE] [--numbers] [-o FORMAT]\n"
    "                [-p RANGE] [-t TAG]... [-g PATTERN [-i]] [-S TIME] [-U TIME] PATH\n";

constexpr int kPollMs = 200;          // without change notification
constexpr int kSafetyPollMs = 1000;   // with it: writers that leave no event
constexpr uint32_t kCursorEvery = 4096;  // records between cursor saves in a backlog
constexpr size_t kLinesBuffer = 1 << 17;  // output gathered per write
constexpr int kPlainBound = 64;       // plain records a --since probe walks over
constexpr uint32_t kStepBackWindow = 512;  // records looked at before the --since start

enum class Format { kRaw, kShort, kJson, kCat };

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
        "  -o, --output FMT   raw (as stored, the default), short (local time, tag,\n"
        "                     pid, message), json (one object a line) or cat (the\n"
        "                     message alone)\n"
        "      --no-color     no severity colours in short output (also NO_COLOR)\n"
        "  -p, --priority R   severities R: a name or 0-7 (it and every more severe\n"
        "                     one) or FROM..TO, such as warning..emerg\n"
        "  -t, --tag TAG      only records with this tag; may be repeated\n"
        "  -g, --grep RE      only records whose message matches the extended\n"
        "                     regular expression RE\n"
        "  -i, --ignore-case  match RE without regard to case\n"
        "  -S, --since TIME   only records stamped at TIME or later; without -n, all\n"
        "                     of them\n"
        "  -U, --until TIME   only records stamped at TIME or earlier; stop at the\n"
        "                     first record stamped later, also when following\n"
        "  -h, --help         show this help and exit\n"
        "      --version      show the version and exit\n"
        "\n"
        "Records overwritten before they could be printed are counted on standard\n"
        "error as \"treltail: N records lost\"; printing goes on from the oldest.\n"
        "Damaged lines are gone past: what could not be read is said on standard\n"
        "error and the exit status is 1. A record cut short is noted and printed as\n"
        "far as it survives, marked \"partial\":\"cut\" in json and \" [cut]\" in short\n"
        "output (\"tail\" for the surviving end of an overwritten record).\n"
        "An existing cursor FILE takes precedence over -n, --from and --since.\n"
        "-p, -t, -S and -U leave out plain records, which carry no fields; -n counts\n"
        "the records that pass. TIME: 2026-12-23T17:00:00Z (RFC 3339),\n"
        "'2026-12-23 18:00[:00]' (local), -30s, -10m, -2h, -1d, today, yesterday, now.\n"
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
    Tail(const char* path, const char* cursor, bool numbers, Format format, const treltools::Filter& filter,
         bool color)
        : path_(path), cursorFile_(cursor), numbers_(numbers), format_(format), filter_(filter), short_(color),
          plain_(format == Format::kRaw && !filter.active()) {
        damageNoteInit(&damage_, kName, path);
    }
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
        if (logId_.empty()) logId_ = id_;
        fingerprinted_ = false;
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
        const treltools::Resume r = treltools::resumeFrom(log_, id_, c);
        if (r.result != TREL_OK) return r.result;
        logId_ = r.logId;
        if (r.kind == treltools::Resume::kRecreated) {
            std::fprintf(stderr, "%s: log was re-created\n", kName);
            startAtOldest();
            return TREL_OK;
        }
        next_ = r.next;
        if (r.kind == treltools::Resume::kAhead)
            std::fprintf(stderr, "%s: %s: cursor %s is ahead of the newest record (%s); going on from the end\n", kName,
                         cursorFile_, std::to_string(c.next).c_str(),
                         r.empty ? "none" : std::to_string(r.newest).c_str());
        return TREL_OK;
    }

    // Prints every record from next_ to the newest. False on a failure
    // (reported unless `quiet`; a follower first looks at the path).
    bool drain(bool quiet = false) {
        const bool ok = drainRecords(quiet);
        return flushLines() && ok;
    }

    bool drainRecords(bool quiet) {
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
        bool askedAgain = false;  // at the end, though the newest number lies at next_ or later
        uint32_t askedAt = 0;     // next_ when it was
        uint32_t newest = 0;
        for (;;) {
            if (gStop || stopped_) return true;
            const char* text = nullptr;
            size_t length = 0;
            uint32_t rec = 0;
            int r = TREL_OK;
            if (plain_ && cursorFile_ == nullptr && !counting_) {
                r = copyPlain();
                if (r == kOutputFailed) return false;
                if (r == kStopped) return true;
            } else {
                r = treltools::retryLocked([&] { return trel_cursor_next(reader_, &rec, &text, &length); });
            }
            if (r == TREL_OK) {
                askedAgain = false;
                const unsigned flags = trel_cursor_flags(reader_);
                if (!counting_ && damageNoteWanted(flags) && !noteDamage(next_, rec, flags)) return false;
                readerAt_ = next_ = rec;
                ++readerAt_;
                const Verdict v = record(rec, text, length, flags);
                if (v == Verdict::kFail) return false;
                if (v == Verdict::kStop) {
                    stopped_ = true;
                    return true;
                }
                ++next_;
                if (cursorFile_ && !counting_ && ++sinceSave_ >= kCursorEvery && !checkpoint()) return false;
                continue;
            }
            if (r == TREL_EOF) {
                // The cursor went through damage to the newest number: ask
                // once more, as a record may have come since its answer.
                if (counting_) return true;
                // copyPlain may have taken records since the first answer.
                if (askedAgain && next_ == askedAt) {
                    if (!flushLines()) return false;
                    std::fflush(stdout);
                    damageNoteEnd(&damage_, next_, newest);
                    return true;
                }
                if (!damageNoteSuspectEnd(log_, next_, &newest)) return true;
                askedAgain = true;
                askedAt = next_;
                continue;
            }
            askedAgain = false;
            if (r != TREL_SOF) return fail(r, quiet);
            const Ends e = ends(log_);
            if (e.result != TREL_OK) return fail(e.result, quiet);
            if (e.empty) return true;
            const uint32_t lost = e.oldest - next_;  // numbers are absolute, modulo 2^32
            if (!counting_) {
                if (!flushLines()) return false;
                std::fflush(stdout);
                std::fprintf(stderr, "%s: %u record%s lost\n", kName, lost, lost == 1 ? "" : "s");
            }
            next_ = readerAt_ = e.oldest;
            trel_cursor_seek(reader_, next_);
        }
    }

    // Raw records with no cursor file to keep: gathered as they come, with
    // the counters in locals. Gives the first answer of the cursor other
    // than 0, with next_ at that number, or kStopped or kOutputFailed.
    static constexpr int kStopped = -1000;
    static constexpr int kOutputFailed = -1001;
    int copyPlain() {
        char* out = out_.get();
        size_t used = used_;
        size_t capacity = capacity_;
        TextSpan* const spans = spans_.get();
        size_t count = spanCount_;
        uint32_t next = next_;
        const auto keep = [&] {
            used_ = used;
            spanCount_ = count;
            next_ = readerAt_ = next;
        };
        const char* text = nullptr;
        size_t length = 0;
        uint32_t rec = 0;
        for (;;) {
            if (gStop) {
                keep();
                return kStopped;
            }
            int r = trel_cursor_next(reader_, &rec, &text, &length);
            if (r == TREL_ERR_LOCK)
                r = treltools::retryLocked([&] { return trel_cursor_next(reader_, &rec, &text, &length); });
            if (r != TREL_OK) {
                keep();
                return r;
            }
            if (const unsigned flags = trel_cursor_flags(reader_); damageNoteWanted(flags)) {
                keep();
                if (!noteDamage(next, rec, flags)) return kOutputFailed;
                out = out_.get();
                used = used_;
                count = spanCount_;
            }
            next = rec;
            const size_t need = length + 12;
            if (used + need > capacity || count == kSpans) {
                keep();
                if (!flushLines()) return kOutputFailed;
                if (need > capacity_) {
                    out_.reset(new char[need]);
                    capacity_ = need;
                }
                out = out_.get();
                used = used_;
                capacity = capacity_;
                count = spanCount_;
            }
            char* p = out + used;
            if (numbers_) p += std::snprintf(p, 12, "%u\t", rec);
            std::memcpy(p, text, length);
            const size_t start = size_t(p - out);
            used = start + length;
            spans[count++] = TextSpan{start, used};
            next = rec + 1;
        }
    }

    // Where printing starts for -n with filters: the last `count` records
    // that pass, counted from next_ on.
    bool startLastPassing(uint32_t count) {
        const uint32_t from = next_;
        const Ends e = ends(log_);
        if (e.result == TREL_OK && !e.empty && !atOldest_ && uint32_t(e.newest - from) < count) return true;
        counting_ = true;
        ring_.clear();
        ringAt_ = 0;
        ringCount_ = count;
        const bool ok = drain();
        counting_ = false;
        stopped_ = false;  // printing stops there again
        if (!ok) return false;
        if (ring_.size() == count && count > 0) next_ = ring_[ringAt_];
        else if (!ring_.empty()) next_ = ring_[0];
        else if (atOldest_) next_ = from;
        // else: none passed; next_ is where counting ended
        return true;
    }

    // Where printing starts for --since: found by bisection over the record
    // numbers, reading the times of message records. Records before the
    // start are taken to be older than `since`, so starting too early only
    // costs time: every doubt moves the start back. A clock stepped back is
    // looked for in the records just before the start.
    int startSince(int64_t since) {
        for (int attempt = 0;; ++attempt) {
            const Ends e = ends(log_);
            if (e.result != TREL_OK) return e.result;
            if (e.empty) {
                startAtOldest();
                return TREL_OK;
            }
            uint32_t start = 0;
            const int r = searchSince(since, e.oldest, e.newest, start);
            if (r == TREL_SOF && attempt < 8) continue;  // overwritten under the search
            if (r == TREL_SOF) start = e.oldest;
            else if (r != TREL_OK) return r;
            next_ = start;
            return TREL_OK;
        }
    }

    bool stopped() const { return stopped_; }
    bool damaged() const { return damage_.damaged != 0; }
    void following() { following_ = true; }

    // Output first, then the cursor: it never claims more than was printed.
    bool checkpoint() {
        sinceSave_ = 0;
        const bool keep = (cursorFile_ != nullptr || following_) && log_ != nullptr;
        // The fingerprints are read before the output goes out: a writer that
        // re-creates the log once it has seen the output cannot slip its new
        // records into them.
        Cursor c;
        if (keep) {
            uint32_t next = next_;
            if (atOldest_) {
                const Ends e = ends(log_);
                if (e.result == TREL_OK && !e.empty) next = e.oldest;
            }
            c = treltools::cursorAt(log_, logId_, id_, next);
        }
        if (!flushLines() || !treltools::standardOutputOk(kName)) return false;
        if (!keep) return true;
        // What a follower compares the log with next time, too.
        seen_ = c;
        fingerprinted_ = true;
        if (cursorFile_ == nullptr || (saved_ && c == savedCursor_)) return true;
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
        // Or only the texts of the records last seen tell.
        if (fingerprinted_) {
            const treltools::Resume r = treltools::resumeFrom(log_, id_, seen_);
            if (r.result == TREL_OK && r.kind == treltools::Resume::kRecreated) return PathState::kRecreated;
        }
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
                // A cursor's new log in the same file needs a name of its own.
                logId_ = cursorFile_ != nullptr && id_ == oldId ? treltools::newIdentity(log_, id_) : id_;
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
    enum class Verdict { kNext, kStop, kFail };

    // The records before it go out first, then what the cursor says of it.
    bool noteDamage(uint32_t expected, uint32_t rec, unsigned flags) {
        if (!flushLines()) return false;
        std::fflush(stdout);
        damageNoteRecord(&damage_, expected, rec, flags);
        return true;
    }

    // The one place where a record is judged and goes out; `flags` are the
    // cursor's marks of it (TREL_REC_*).
    Verdict record(uint32_t rec, const char* text, size_t length, unsigned flags) {
        if (plain_) {
            // Gathered whole, one write per buffer; cut at NULs when it goes out.
            const size_t need = length + 12;
            if ((used_ + need > capacity_ || spanCount_ == kSpans) && !flushLines()) return Verdict::kFail;
            if (need > capacity_) {
                out_.reset(new char[need]);
                capacity_ = need;
            }
            char* p = out_.get() + used_;
            if (numbers_) p += std::snprintf(p, 12, "%u\t", rec);
            std::memcpy(p, text, length);
            const size_t start = size_t(p - out_.get());
            used_ = start + length;
            spans_[spanCount_++] = TextSpan{start, used_};
            return Verdict::kNext;
        }
        length = strnlen(text, length);  // as far as a NUL, as a per-record read gave it
        if (!filter_.mayPass(std::string_view(text, length))) return Verdict::kNext;
        treltools::Record& r = record_;  // filled whole by the parse: not cleared for each record
        treltools::parseRecord(rec, text, length, r);
        if (filter_.pastUntil(r)) return Verdict::kStop;
        if (!filter_.passes(r)) return Verdict::kNext;
        if (counting_) {
            if (ring_.size() < ringCount_) ring_.push_back(rec);
            else if (ringCount_ > 0) {
                ring_[ringAt_] = rec;
                ringAt_ = (ringAt_ + 1) % ringCount_;
            }
            return Verdict::kNext;
        }
        // Room for the line, written in place; what is gathered goes out first.
        const size_t need = 32 + (format_ == Format::kJson ? treltools::jsonBound(r, logId_) : 0) +
                            (format_ == Format::kShort ? treltools::ShortFormat::shortBound(r) : r.text.size());
        if (used_ + need > capacity_ && !flushLines()) return Verdict::kFail;
        if (need > capacity_) {
            out_.reset(new char[need]);
            capacity_ = need;
        }
        char* p = out_.get() + used_;
        if (numbers_ && format_ != Format::kJson) {
            const int n = std::snprintf(p, 12, "%u\t", rec);
            p += n;
        }
        switch (format_) {
            case Format::kRaw:
                std::memcpy(p, r.text.data(), r.text.size());
                p += r.text.size();
                break;
            case Format::kShort:
                p = short_.write(p, r);
                if (const char* partial = treltools::partialName(flags)) {
                    *p++ = ' ';
                    *p++ = '[';
                    const size_t n = std::strlen(partial);
                    std::memcpy(p, partial, n);
                    p += n;
                    *p++ = ']';
                }
                break;
            case Format::kJson:
                if (quotedIdFor_ != logId_) {
                    quotedId_.clear();
                    treltools::appendJsonString(quotedId_, logId_);
                    quotedIdFor_ = logId_;
                }
                p = treltools::writeJson(p, r, quotedId_, true);
                if (const char* partial = treltools::partialName(flags)) {
                    --p;  // inside the object, after its last member
                    p += std::sprintf(p, ",\"partial\":\"%s\"}", partial);
                }
                break;
            case Format::kCat:
                std::memcpy(p, r.message().data(), r.message().size());
                p += r.message().size();
                break;
        }
        *p++ = '\n';
        used_ = size_t(p - out_.get());
        return Verdict::kNext;
    }

    // Formatted lines go out in large writes.
    bool flushLines() {
        used_ = textCutAtNuls(out_.get(), used_, spans_.get(), spanCount_);
        spanCount_ = 0;
        if (used_ == 0) return true;
        const bool ok = std::fwrite(out_.get(), 1, used_, stdout) == used_ || outputFailed();
        used_ = 0;
        return ok;
    }

    // Reads record n; isMsg and micros tell whether it carries a time.
    int timeOf(uint32_t n, bool& isMsg, int64_t& micros) {
        char* text = nullptr;
        const int r = treltools::retryLocked([&] { return trel_read_abs_rec(log_, n, &text); });
        isMsg = false;
        if (r != TREL_OK) return r;
        TrelMsg m;
        isMsg = trel_parse_msg(text, std::strlen(text), &m) == 1;
        micros = m.iTimeMicros;
        std::free(text);
        return TREL_OK;
    }

    int searchSince(int64_t since, uint32_t oldest, uint32_t newest, uint32_t& start) {
        // Offsets from the oldest record; the answer lies in [lo, hi].
        uint32_t lo = 0, hi = newest - oldest + 1;
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            int64_t t = 0;
            uint32_t probe = mid;
            bool found = false;
            for (int walked = 0; walked < kPlainBound && probe < hi; ++walked, ++probe) {
                if (int r = timeOf(oldest + probe, found, t)) return r;
                if (found) break;
            }
            if (found && t < since) lo = probe + 1;
            else hi = mid;  // a later record, or no time within the bound: look left
        }
        // A clock stepped back leaves later-stamped records before the start:
        // look at the records just before it, and again before any found.
        TrelCursor* window = trel_cursor_create(log_, oldest);
        if (window == nullptr) return TREL_ERR_NOMEM;
        int result = TREL_OK;
        for (bool moved = true; moved && lo > 0 && result == TREL_OK;) {
            moved = false;
            const uint32_t from = lo > kStepBackWindow ? lo - kStepBackWindow : 0;
            trel_cursor_seek(window, oldest + from);
            for (uint32_t k = from; k < lo; ++k) {
                const char* text = nullptr;
                size_t length = 0;
                uint32_t rec = 0;
                result = treltools::retryLocked([&] { return trel_cursor_next(window, &rec, &text, &length); });
                if (result != TREL_OK) break;
                TrelMsg m;
                if (trel_parse_msg(text, length, &m) == 1 && m.iTimeMicros >= since) {
                    lo = k;
                    moved = true;
                    break;
                }
            }
        }
        trel_cursor_destroy(window);
        if (result == TREL_EOF) result = TREL_SOF;  // the log changed under the search: search again
        if (result != TREL_OK) return result;
        start = oldest + lo;
        return TREL_OK;
    }

    bool outputFailed() {
        treltools::standardOutputFailed(kName, errno);
        return false;
    }

    void startAtOldest() {
        atOldest_ = true;
        next_ = 0;
    }

    bool fail(int r, bool quiet) {
        if (quiet) return false;
        flushLines();
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s: %s\n", kName, path_, treltools::resultText(r).c_str());
        return false;
    }

    const char* path_;
    const char* cursorFile_;
    bool numbers_;
    Format format_;
    const treltools::Filter& filter_;
    treltools::ShortFormat short_;
    bool plain_;  // raw output, no filter: records go out untouched
    std::unique_ptr<char[]> out_{new char[kLinesBuffer]};  // formatted lines not yet written
    size_t capacity_ = kLinesBuffer;
    static constexpr size_t kSpans = 8192;
    std::unique_ptr<TextSpan[]> spans_{new TextSpan[kSpans]};  // the raw texts gathered in out_
    size_t spanCount_ = 0;
    size_t used_ = 0;
    std::string quotedId_, quotedIdFor_;  // the log identity as a JSON string
    treltools::Record record_;
    bool counting_ = false;  // -n with filters: count, print nothing
    std::vector<uint32_t> ring_;
    size_t ringAt_ = 0;
    uint32_t ringCount_ = 0;
    bool stopped_ = false;  // met a record past --until
    DamageNote damage_;
    TrelLog* log_ = nullptr;
    TrelCursor* reader_ = nullptr;  // on log_, at readerAt_
    uint32_t readerAt_ = 0;
    std::string id_;     // the file's identity
    std::string logId_;  // what the records go out under: the cursor's identity, else the file's
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool haveOldest_ = false;
    uint32_t oldest_ = 0;
    uint32_t next_ = 0;
    bool atOldest_ = false;
    bool gone_ = false;
    bool saved_ = false;
    Cursor savedCursor_;
    bool following_ = false;
    bool fingerprinted_ = false;  // seen_ holds what the last checkpoint saw
    Cursor seen_;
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
    enum { kVersionOpt = 1000, kFromOpt, kNoColorOpt };
    static const struct option options[] = {
        {"records", required_argument, nullptr, 'n'}, {"lines", required_argument, nullptr, 'n'},  // the old name
        {"from", required_argument, nullptr, kFromOpt},
        {"follow", no_argument, nullptr, 'f'},      {"cursor", required_argument, nullptr, 'c'},
        {"numbers", no_argument, nullptr, 'N'},     {"output", required_argument, nullptr, 'o'},
        {"no-color", no_argument, nullptr, kNoColorOpt}, {"priority", required_argument, nullptr, 'p'},
        {"tag", required_argument, nullptr, 't'},   {"grep", required_argument, nullptr, 'g'},
        {"ignore-case", no_argument, nullptr, 'i'}, {"since", required_argument, nullptr, 'S'},
        {"until", required_argument, nullptr, 'U'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt}, {nullptr, 0, nullptr, 0},
    };
    uint32_t count = 10, from = 0;
    bool haveFrom = false, haveCount = false, follow = false, numbers = false, noColor = false, ignoreCase = false;
    const char* cursor = nullptr;
    const char* pattern = nullptr;
    Format format = Format::kRaw;
    treltools::Filter filter;
    const int64_t now = treltools::nowMicros();
    std::string why;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":n:fc:No:p:t:g:iS:U:h", options, nullptr)) != -1;) {
        switch (c) {
            case 'o':
                if (std::strcmp(optarg, "raw") == 0) format = Format::kRaw;
                else if (std::strcmp(optarg, "short") == 0) format = Format::kShort;
                else if (std::strcmp(optarg, "json") == 0) format = Format::kJson;
                else if (std::strcmp(optarg, "cat") == 0) format = Format::kCat;
                else return usageError(std::string("-o wants raw, short, json or cat, not '") + optarg + "'");
                break;
            case kNoColorOpt: noColor = true; break;
            case 'p': {
                int most, least;
                if (!treltools::parseSeverityRange(optarg, most, least, why)) return usageError("-p: " + why);
                filter.setSeverities(most, least);
                break;
            }
            case 't': filter.addTag(optarg); break;
            case 'g': pattern = optarg; break;
            case 'i': ignoreCase = true; break;
            case 'S':
            case 'U': {
                int64_t t;
                if (!treltools::parseTime(optarg, now, t, why))
                    return usageError(std::string(c == 'S' ? "--since" : "--until") + ": " + why);
                if (c == 'S') filter.setSince(t);
                else filter.setUntil(t);
                break;
            }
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
    if (ignoreCase && pattern == nullptr) return usageError("-i goes with -g");
    if (pattern != nullptr && !filter.setGrep(pattern, ignoreCase, why)) return usageError(why);
    if (int bad = treltools::oneLogOperand(kName, kUsage, argc)) return bad;
    const char* path = argv[optind];

    Cursor saved;
    const int haveCursor = cursor ? treltools::loadCursor(cursor, saved, why) : 0;
    if (haveCursor < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, cursor, why.c_str());
        return 1;
    }

    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    if (const std::string notLog = treltools::notALogFile(path); !notLog.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, notLog.c_str());
        return 1;
    }
    const bool color = format == Format::kShort && treltools::wantColor(STDOUT_FILENO, noColor);
    Tail tail(path, cursor, numbers, format, filter, color);
    int r;
    if (tail.open(r)) {
        if (haveCursor > 0) {
            r = tail.resume(saved);
        } else if (haveFrom) {
            tail.startAt(from);
        } else if (filter.hasSince()) {
            r = tail.startSince(filter.since());
            if (r == TREL_OK && haveCount && !tail.startLastPassing(count)) return 1;
        } else if (filter.active()) {
            r = tail.startLast(UINT32_MAX);
            if (r == TREL_OK && !tail.startLastPassing(count)) return 1;
        } else {
            r = tail.startLast(count);
        }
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

    if (follow) tail.following();
    bool ok = tail.drain() && tail.checkpoint();
    if (ok && follow && !tail.stopped()) {
        Waiter waiter(path);
        while (ok && !gStop && !tail.stopped()) {
            if (!waiter.wait()) {
                // As a write to it would: end as by SIGPIPE, or fail if that is ignored.
                signal(SIGPIPE, SIG_DFL);
                raise(SIGPIPE);
                return 1;
            }
            ok = tail.follow();
        }
    }
    return ok && !tail.damaged() ? 0 : 1;
}
