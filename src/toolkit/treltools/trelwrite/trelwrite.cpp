// trelwrite: append each argument, or every line of standard input, to a log.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "msgFilter.h"
#include "trel.h"
#include "trelMsg.h"
#include "treltoolsCommon.h"

namespace {

// Appends text to a circular log, taken from the arguments after the path or, without them, from
// standard input. main parses the options into a Stamp and the creation settings, opens the log,
// and reads its geometry to learn the longest record it takes. appendArgs or appendStdin then cuts
// the input into lines and gives each to Appender::add with the prefix from Stamp::now. Appender
// collects accepted lines in one batch, and flush passes that batch to the library in a single
// call. Failures and skipped lines are remembered in the Appender and decide the exit status.
const char kName[] = "trelwrite";
const char kUsage[] =
    "Usage: trelwrite [-t TAG] [-p PRIORITY] [-i] [--timestamp] [--sync]\n"
    "                 [-C N [--width CHARS] [--checksums]] PATH [TEXT...]\n";

constexpr size_t kChunk = size_t(1) << 20;  // input read and appended per call
using treltools::kDefaultWidth;

// The text is a printf format because of the %u for the default width, so a literal percent sign
// added here has to be doubled.
void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Append each TEXT as one record to the circular log PATH or, without TEXT,\n"
        "every line of standard input (a last line without a newline included).\n"
        "\n"
        "  -t, --tag TAG         store message records with this tag (default trelwrite)\n"
        "  -p, --priority PRI    FACILITY.SEVERITY, by name or number, or a number\n"
        "                        0-191 (default user.notice)\n"
        "  -i, --id              store trelwrite's process id in each message record\n"
        "      --timestamp       store message records with the defaults above\n"
        "      --sync            put each append on stable storage before reading on\n"
        "                        (the lines of one read, or all TEXTs, are one append)\n"
        "  -C, --create-lines N  create the log with N lines first if PATH does not exist\n"
        "                        (-c is the old short form and still works)\n"
        "  -w, --width CHARS     data characters per line for --create-lines (default %u)\n"
        "      --checksums       with --create-lines: create the checksummed text variant\n"
        "                        (see trelcreate --checksums)\n"
        "  -h, --help            show this help and exit\n"
        "      --version         show the version and exit\n"
        "\n"
        "Any of -t, -p, -i and --timestamp makes every record a message record:\n"
        "  2026-12-23T17:00:00.123456Z user.notice TAG[PID]: TEXT\n"
        "with the time (UTC) at which the line was read. Without them records are\n"
        "stored as given, and empty lines are not recorded.\n"
        "A TEXT holding newlines gives one record per line.\n"
        "A line too long for the log is reported with its number and skipped; the\n"
        "other lines are still appended. NUL bytes are stored as spaces, and a tag\n"
        "is stored with '_' for each character a tag cannot hold and cut to 48\n"
        "characters; each is said on standard error and leaves the status 0.\n"
        "Exit status: 0 all appended, 1 failure or a line skipped, 2 bad usage.\n",
        kDefaultWidth);
}

int usageError(const std::string& message) { return treltools::usageError(kName, kUsage, message); }

// Collects whole lines and appends them many per library call.
class Appender {
public:
    // The log and the path are borrowed and must outlive this object. Destruction writes nothing,
    // so a caller has to end with flush() or lose the lines still in the batch.
    Appender(TrelLog* log, const char* path, uint32_t maxBytes) : log_(log), path_(path), maxBytes_(maxBytes) {
        // add() flushes only once the batch has reached kChunk, so it can overshoot by one record;
        // the extra eighth (131072 bytes) leaves room for that without regrowing.
        batch_.reserve(kChunk + kChunk / 8);
    }

    // One input line (without its newline); `what` and `number` name it in messages.
    void add(const char* data, size_t n, const std::string& prefix, const char* what, uint64_t number) {
        if (n == 0 && prefix.empty()) return;  // an empty message record still says something
        const size_t total = prefix.size() + n;
        // Checked before anything is copied, so a refused line leaves the batch as it was. The
        // prefix counts and the newline does not: with a limit of 100, a 50-byte prefix and 60
        // bytes of text make 110 and are skipped.
        if (total > maxBytes_) {
            tooLong(what, number, total);
            return;
        }
        batch_ += prefix;
        const size_t at = batch_.size();
        batch_.append(data, n);
        // The library takes NUL-terminated text: a NUL would cut the batch.
        char* nul = static_cast<char*>(std::memchr(&batch_[at], '\0', n));
        if (nul != nullptr && !saidNul_) {
            std::fprintf(stderr, "%s: warning: %s %llu: NUL bytes stored as spaces\n", kName, what,
                         static_cast<unsigned long long>(number));
            saidNul_ = true;  // once a run: a binary stream would say it on every line
        }
        // Starts at the NUL already found and searches on from each replaced byte to the end of
        // the batch, so the bytes a, NUL, b are stored as "a b". The newline is added afterwards
        // and is not part of the search.
        for (char* p = nul; p != nullptr;
             p = static_cast<char*>(std::memchr(p, '\0', size_t(batch_.data() + batch_.size() - p)))) {
            *p = ' ';
        }
        batch_ += '\n';
        // The result can be ignored here because failed_ keeps it, and the caller's next flush()
        // returns false.
        if (batch_.size() >= kChunk) flush();
    }

    void tooLong(const char* what, uint64_t number, uint64_t bytes) {
        std::fprintf(stderr, "%s: %s %llu: %llu bytes, longer than the %u this log takes; skipped\n", kName, what,
                     static_cast<unsigned long long>(number), static_cast<unsigned long long>(bytes), maxBytes_);
        // Does not stop the run: later lines are still appended, and only the exit status changes
        // to 1.
        skipped_ = true;
    }

    // False once an append has failed; the message is out.
    bool flush() {
        // After one failure nothing more is written, and an empty batch never reaches the library.
        if (batch_.empty() || failed_) return !failed_;
        // A refused lock wrote nothing: ask again.
        const int r = treltools::retryLocked([&] { return trel_write_rec(log_, batch_.c_str()); });
        // Cleared before the result is looked at, so a batch that failed is not sent a second
        // time.
        batch_.clear();
        if (r != TREL_OK) {
            std::fprintf(stderr, "%s: %s: %s\n", kName, path_, treltools::resultText(r).c_str());
            failed_ = true;
        }
        return !failed_;
    }

    bool failed() const { return failed_; }
    bool skipped() const { return skipped_; }

private:
    TrelLog* log_;
    const char* path_;
    uint32_t maxBytes_;
    std::string batch_;
    bool failed_ = false;
    bool skipped_ = false;
    bool saidNul_ = false;
};

// The prefix of a message record, or nothing for plain records.
struct Stamp {
    bool on = false;
    // Facility 1 shifted left by three bits, plus severity 5, gives 13.
    int priority = 1 << 3 | 5;  // user.notice
    // Not a C string: a tag may fill the whole array without a terminating NUL, so use it only
    // together with tagLength.
    char tag[kTrelMsgTagMax] = {'t', 'r', 'e', 'l', 'w', 'r', 'i', 't', 'e'};
    size_t tagLength = 9;
    int32_t pid = -1;

    std::string now() const {
        // The empty string is what tells add() that records are plain, and so that empty lines are
        // to be dropped.
        if (!on) return {};
        char buf[kTrelMsgPrefixMax];
        const size_t n = trelFormatMsgPrefix(buf, sizeof buf, treltools::nowMicros(), priority, tag, tagLength, pid);
        return std::string(buf, n);
    }
};

// Reads standard input in large chunks and hands whole lines on.
bool appendStdin(Appender& out, const Stamp& stamp) {
    std::vector<char> buf(kChunk);
    size_t have = 0;
    uint64_t lineNo = 0;
    bool discarding = false;  // inside a line longer than the buffer
    uint64_t discarded = 0;
    std::string prefix;
    for (;;) {
        // Reads in behind the unfinished line kept from the last round. The space left is never
        // zero, because a full buffer is emptied below; a zero-length read would return 0 and look
        // like end of input.
        const ssize_t got = read(STDIN_FILENO, buf.data() + have, buf.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "%s: standard input: %s\n", kName, std::strerror(errno));
            // An unfinished line still in the buffer is dropped here; the complete lines of
            // earlier reads have already been flushed.
            return false;
        }
        if (got == 0) break;
        have += size_t(got);
        // A line that arrives in pieces gets the time of the read that brought its newline, and a
        // last line without one gets the time of the last read.
        prefix = stamp.now();  // lines are stamped when they are read
        size_t start = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', have - start));
            if (nl == nullptr) break;
            const size_t len = size_t(nl - (buf.data() + start));
            // Empty and skipped lines count too, so the number in a message is the line's place in
            // the input.
            ++lineNo;
            if (discarding) {
                // The newline ends the overlong line. For 2.5 MiB, two full buffers give discarded
                // = 2097152 and the rest adds len = 524288, so 2621440 bytes plus the prefix are
                // reported, once.
                out.tooLong("line", lineNo, prefix.size() + discarded + len);
                discarding = false;
            } else {
                out.add(buf.data() + start, len, prefix, "line", lineNo);
            }
            start += len + 1;
        }
        // Moves the unfinished line to the front so that the next read can complete it. The ranges
        // may overlap, which memcpy does not allow.
        std::memmove(buf.data(), buf.data() + start, have - start);
        have -= start;
        // Only possible when the round found no newline, since otherwise start is above zero and
        // have has shrunk. The bytes are counted and dropped, and the rest of the line is skipped
        // up to its newline.
        if (have == buf.size()) {  // far beyond any record's limit
            if (!discarding) discarded = 0;
            discarding = true;
            discarded += have;
            have = 0;
        }
        // Lines that arrived go out now, so a slow producer is not held back.
        if (!out.flush()) return false;
    }
    // End of input inside a line. An overlong one is reported even with have at 0, when its last
    // bytes filled the buffer exactly.
    if (have > 0 || discarding) {
        ++lineNo;
        if (discarding)
            out.tooLong("line", lineNo, prefix.size() + discarded + have);
        else
            out.add(buf.data(), have, prefix, "line", lineNo);
    }
    return out.flush();
}

bool appendArgs(Appender& out, const Stamp& stamp, char** texts, int count) {
    // Taken once, so the records of all arguments carry the same time.
    const std::string prefix = stamp.now();
    for (int i = 0; i < count; ++i) {
        const char* p = texts[i];
        for (;;) {
            const char* nl = std::strchr(p, '\n');
            const size_t len = nl ? size_t(nl - p) : std::strlen(p);
            // Every line of one TEXT is reported under that argument's number, counted from 1:
            // "a\nb" as the first TEXT gives two records, both "argument 1".
            out.add(p, len, prefix, "argument", uint64_t(i) + 1);
            if (nl == nullptr) break;
            p = nl + 1;
        }
    }
    return out.flush();
}

// The tag as a message record can hold it; what had to change is said.
bool setTag(Stamp& stamp, const char* tag) {
    const size_t given = std::strlen(tag);
    stamp.tagLength = trelSanitizeTag(tag, given, stamp.tag);
    if (stamp.tagLength == 0) return false;
    const std::string stored(stamp.tag, stamp.tagLength);
    // A shorter result means the tag was cut. That message also shows the stored form, so replaced
    // characters get no second warning.
    if (given > stamp.tagLength)
        std::fprintf(stderr, "%s: warning: tag cut to %zu characters: '%s'\n", kName, stamp.tagLength,
                     stored.c_str());
    else if (stored != tag)
        std::fprintf(stderr, "%s: warning: tag stored as '%s' (space, '[', ':' and unprintable bytes become '_')\n",
                     kName, stored.c_str());
    stamp.on = true;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the log is opened: open hands out the lowest free number, so with
    // standard error closed the log could become descriptor 2 and receive the messages.
    treltools::ensureStandardDescriptors();
    // Starts at 1000 to stay clear of the character codes that the short options return.
    enum { kVersionOpt = 1000, kTimestampOpt, kSyncOpt, kChecksumsOpt };
    static const struct option options[] = {
        {"tag", required_argument, nullptr, 't'},
        {"priority", required_argument, nullptr, 'p'},
        {"id", no_argument, nullptr, 'i'},
        {"timestamp", no_argument, nullptr, kTimestampOpt},
        {"sync", no_argument, nullptr, kSyncOpt},
        {"create-lines", required_argument, nullptr, 'C'},
        {"width", required_argument, nullptr, 'w'},
        {"checksums", no_argument, nullptr, kChecksumsOpt},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    Stamp stamp;
    bool haveWidth = false, sync = false;
    treltools::NewLog create;
    opterr = 0;
    // The leading colon makes a missing argument return ':' instead of '?'; both reach the default
    // case. GNU getopt_long also takes options behind PATH, so a TEXT beginning with '-' needs
    // "--" before it.
    for (int c; (c = getopt_long(argc, argv, ":t:p:iC:c:w:h", options, nullptr)) != -1;) {
        switch (c) {
            case 't':
                if (!setTag(stamp, optarg)) return usageError("--tag wants a tag, not an empty text");
                break;
            case 'p':
                stamp.priority = treltools::parsePriority(optarg);
                if (stamp.priority < 0)
                    return usageError(std::string("--priority wants FACILITY.SEVERITY or 0 to 191, not '") + optarg +
                                      "'");
                stamp.on = true;
                break;
            case 'i':
                stamp.pid = int32_t(getpid());
                stamp.on = true;
                break;
            case kTimestampOpt: stamp.on = true; break;
            case kSyncOpt: sync = true; break;
            case 'C':
            case 'c':  // the old short form
                if (const std::string bad = treltools::parseLineCount("--create-lines", optarg, create.lines);
                    !bad.empty())
                    return usageError(bad);
                break;
            case 'w':
                if (const std::string bad = treltools::parseWidth(optarg, create.width); !bad.empty())
                    return usageError(bad);
                haveWidth = true;
                break;
            case kChecksumsOpt: create.checksums = true; break;
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            default: return treltools::optionError(kName, kUsage, c, argv);
        }
    }
    // Tested after the loop because options may come in any order; zero lines means that
    // --create-lines was not given.
    if (haveWidth && create.lines == 0) return usageError("--width goes with --create-lines");
    if (create.checksums && create.lines == 0) return usageError("--checksums goes with --create-lines");
    if (const std::string bad = treltools::checkWidth(create.width, create.checksums); !bad.empty())
        return usageError(bad);
    if (optind >= argc) return usageError("no log file named");
    if (const std::string why = treltools::notALogFile(argv[optind]); !why.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, argv[optind], why.c_str());
        return 1;
    }
    if (const std::string bad = treltools::checkNewLog(create); !bad.empty()) return usageError(bad);
    const char* path = argv[optind];

    TrelLog* log = trel_create();
    if (log == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", kName);
        return 1;
    }
    if (sync) trel_set_sync(log, 0);  // kept by the open that follows
    const int r = treltools::openForAppending(log, path, create);
    if (r != TREL_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, treltools::resultText(r).c_str());
        trel_destroy(log);
        return 1;
    }

    // Read from the open log and not from the options, since a log that already exists keeps its
    // own width and line count.
    treltools::Geometry g;
    std::string why;
    if (!treltools::readGeometry(trel_get_fd(log), g, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        trel_destroy(log);
        return 1;
    }
    Appender out(log, path, trelLongestRecord(int(g.dataBytes), g.lines));
    // For "trelwrite -t x log a b", argc is 6 and optind 3, so the texts start at argv[4] and
    // there are 2.
    const bool ok = optind + 1 < argc ? appendArgs(out, stamp, argv + optind + 1, argc - optind - 1)
                                      : appendStdin(out, stamp);
    trel_close_file(log);
    trel_destroy(log);
    return ok && !out.skipped() ? 0 : 1;
}
