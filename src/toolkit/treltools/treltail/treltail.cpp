// treltail: print the newest records of a log and, with -f, follow it. The
// concerns live in files of their own: tailLog (opening), tailStart (where
// printing starts), tailOutput (formats and buffering), tailCursor (the
// cursor file), tailReader (reading in order), tailFollow (the path).
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cursorFile.h"
#include "msgFilter.h"
#include "tailCursor.h"
#include "tailFollow.h"
#include "tailOutput.h"
#include "tailReader.h"
#include "tailStart.h"
#include "trel.h"
#include "treltoolsCommon.h"

namespace {

using treltail::kName;

// Shown by help() and handed to the error helpers too, so a new or changed option has to be
// entered here as well as in help()'s text and in main's option tables.
const char kUsage[] =
    "Usage: treltail [-n [+]K] [-f] [-r] [-q] [--from REC] [--cursor FILE] [--numbers]\n"
    "                [-o FORMAT] [-p RANGE] [-t TAG]... [-g PATTERN [--ignore-case]]\n"
    "                [-S TIME] [-U TIME] PATH\n";

// The long text is itself printf's format string, so a percent sign added to it has to be doubled.
void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Print the last records of the circular log PATH, oldest first.\n"
        "\n"
        "  -n, --records K    print the last K records (default 10; --lines is the old\n"
        "                     spelling); -n +N prints from the Nth record on, the\n"
        "                     oldest being the first\n"
        "      --from REC     print from absolute record number REC on instead\n"
        "  -f, -F, --follow   keep printing records as they are appended, until\n"
        "                     interrupted (SIGINT or SIGTERM; exit status 0); a log\n"
        "                     re-created or renamed over PATH is followed from its\n"
        "                     oldest record, a removed one is waited for, and so is\n"
        "                     one that is not there yet\n"
        "  -r, --reverse      newest first (not with -f, --cursor, --from or -n +N)\n"
        "  -q, --quiet        say nothing of the path: re-created, removed, waited\n"
        "                     for, a cursor ahead of it (lost and damaged records are\n"
        "                     still said)\n"
        "  -c, --cursor FILE  resume where the run that last stored FILE stopped, and\n"
        "                     store there where this one stops\n"
        "  -N, --numbers      begin each record with its absolute number and a tab\n"
        "  -o, --output FMT   raw (as stored, the default), short (local time, tag,\n"
        "                     pid, message), short-iso (the same with an RFC 3339\n"
        "                     time), json (one object a line), json-pretty (one\n"
        "                     member a line) or cat (the message alone)\n"
        "      --no-color     no severity colours in short output (also NO_COLOR)\n"
        "  -p, --priority R   severities R: a name or 0-7 (it and every more severe\n"
        "                     one) or FROM..TO, such as warning..emerg\n"
        "  -t, --tag, --identifier TAG\n"
        "                     only records with this tag; may be repeated\n"
        "  -g, --grep RE      only records whose message matches the extended\n"
        "                     regular expression RE; without capitals in RE,\n"
        "                     regardless of case\n"
        "      --ignore-case  match RE regardless of case, capitals or not (-i is\n"
        "                     the old spelling)\n"
        "      --case-sensitive\n"
        "                     match RE as written, also without capitals\n"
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
        "'2026-12-23 18:00[:00]' (local), 14:10[:00] (today, local), -30s, -10m,\n"
        "-2h, -1d, today, yesterday, now.\n"
        "Exit status: 0 success, 1 failure, 2 bad usage.\n");
}

// Callers return the result at once as main's exit status, before the cursor file is loaded or the
// log opened.
int usageError(const std::string& message) { return treltools::usageError(kName, kUsage, message); }

// Only sets a volatile sig_atomic_t, which a handler may do at any moment. The reader's loops test
// it between records or batches, and drain() then returns true, so an interrupted run counts as a
// success.
void onSignal(int) { treltail::gStop = 1; }

}  // namespace

// Options are settled first, then the cursor file is loaded, the log opened and the start chosen;
// printing comes last. The reader carries the chosen start from one step to the next.
int main(int argc, char** argv) {
    treltools::ensureStandardDescriptors();
    // Long-only options get values from 1000 up, beyond any option letter, so the switch cannot
    // mistake one for a short option.
    enum { kVersionOpt = 1000, kFromOpt, kNoColorOpt };
    static const std::vector<struct option> options = treltools::withFilterOptions({
        {"records", required_argument, nullptr, 'n'},
        {"lines", required_argument, nullptr, 'n'},  // the old name
        {"from", required_argument, nullptr, kFromOpt},
        {"follow", no_argument, nullptr, 'f'},
        {"reverse", no_argument, nullptr, 'r'},
        {"quiet", no_argument, nullptr, 'q'},
        {"cursor", required_argument, nullptr, 'c'},
        {"numbers", no_argument, nullptr, 'N'},
        {"output", required_argument, nullptr, 'o'},
        {"no-color", no_argument, nullptr, kNoColorOpt},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersionOpt},
    });
    // The leading colon makes getopt_long answer ':' for a missing argument and '?' for an unknown
    // option; both end in the switch's default.
    static const std::string shortOptions = std::string(":n:fFrqc:No:h") + treltools::kFilterShortOptions;
    // The have flags record what was given, since the values cannot: a count of 10 may be the
    // default or the user's, and 0 is a possible record number.
    uint32_t count = 10, from = 0, nth = 0;
    bool haveFrom = false, haveCount = false, haveNth = false, follow = false, reverse = false, quiet = false;
    bool numbers = false, noColor = false;
    const char* cursor = nullptr;
    treltail::Format format = treltail::Format::kRaw;
    treltools::Filter filter;
    // Takes the filter by reference, together with a single reading of the clock for all the
    // filter options.
    treltools::FilterOptions filterOptions(filter, treltools::nowMicros());
    std::string why;
    // Keeps getopt_long from printing its own message, as optionError reports the bad option.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, shortOptions.c_str(), options.data(), nullptr)) != -1;) {
        // The filter's options are asked for first, so a value they own never reaches the switch
        // below.
        if (treltools::FilterOptions::owns(c)) {
            if (!filterOptions.take(c, optarg, why)) return usageError(why);
            continue;
        }
        switch (c) {
            case 'o':
                if (!treltail::parseFormat(optarg, format))
                    return usageError(std::string("-o wants raw, short, short-iso, json, json-pretty or cat, not '") +
                                      optarg + "'");
                break;
            case kNoColorOpt: noColor = true; break;
            case 'n':
                // A plus sign selects the start counted from the oldest: -n +5 sets nth to 5 and
                // leaves count at 10, while -n 5 sets count to 5.
                if (optarg[0] == '+') {
                    if (!treltools::parseU32(optarg + 1, nth))
                        return usageError(std::string("-n wants a number of records, not '") + optarg + "'");
                    haveNth = true;
                } else {
                    if (!treltools::parseU32(optarg, count))
                        return usageError(std::string("-n wants a number of records, not '") + optarg + "'");
                    haveCount = true;
                }
                break;
            case kFromOpt:
                if (!treltools::parseU32(optarg, from))
                    return usageError(std::string("--from wants a record number, not '") + optarg + "'");
                haveFrom = true;
                break;
            case 'f':
            case 'F': follow = true; break;
            case 'r': reverse = true; break;
            case 'q': quiet = true; break;
            case 'c': cursor = optarg; break;
            case 'N': numbers = true; break;
            // Acts as soon as it is met, so a bad option earlier on the command line is still
            // reported instead.
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            default: return treltools::optionError(kName, kUsage, c, argv);
        }
    }
    // Conflicts are judged after the loop, which makes the order of the options irrelevant.
    if (haveFrom && (haveCount || haveNth)) return usageError("give -n or --from, not both");
    if (haveNth && haveCount) return usageError("give -n K or -n +N, not both");
    if (reverse && follow) return usageError("give -r or -f, not both");
    if (reverse && cursor != nullptr) return usageError("-r does not go with --cursor");
    if (reverse && (haveFrom || haveNth)) return usageError("-r takes -n K, not a first record");
    if (!filterOptions.finish(why)) return usageError(why);
    // Has to come before argv[optind] is used: without an operand that entry would be the null
    // pointer ending argv.
    if (int bad = treltools::oneLogOperand(kName, kUsage, argc)) return bad;
    const char* path = argv[optind];

    treltools::Cursor saved;
    // Negative is a failure, positive means saved was filled, and 0 leaves the start to the other
    // options, as it does without --cursor.
    const int haveCursor = cursor ? treltools::loadCursor(cursor, saved, why) : 0;
    if (haveCursor < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, cursor, why.c_str());
        return 1;
    }

    // Static because stdio still flushes this buffer at exit, after main's locals are gone.
    // setvbuf must precede the first output on the stream.
    static char outBuffer[1 << 16];
    std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

    // An empty answer means no objection. Following a path that does not exist yet relies on
    // getting one here, as this runs before the wait.
    if (const std::string notLog = treltools::notALogFile(path); !notLog.empty()) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, notLog.c_str());
        return 1;
    }
    const bool color = (format == treltail::Format::kShort || format == treltail::Format::kShortIso) &&
                       treltools::wantColor(STDOUT_FILENO, noColor);
    // The reader keeps references to output and filter, so both are declared before it and outlive
    // it. Its constructor works out once whether records go out untouched, so format and filter
    // must be final by now.
    treltail::Output output(format, numbers, color);
    treltail::Reader reader(path, output, filter);
    treltail::CursorKeeper keeper(cursor, follow, quiet);
    // Set only for a cursor file, because a backlog callback moves the reader from its batched
    // loops to one cursor call per record.
    if (cursor != nullptr) reader.onBacklog([&] { return keeper.backlog(reader); });
    // Sends raw records through copyFormatted into the output's buffer instead of through
    // copyPlain.
    if (follow) reader.gatherRaw();
    treltail::Follower follower(reader, keeper, quiet, haveCursor > 0 ? &saved : nullptr);

    struct stat st;
    // Just ENOENT under -f leads to waiting. Other stat failures, and a missing path without -f,
    // go on to openLog, which gives the result reported below.
    const bool missing = follow && stat(path, &st) != 0 && errno == ENOENT;
    int r = TREL_OK;
    if (missing) {
        follower.waitForPath();
    } else if (reader.openLog(r)) {
        follower.opened();
        if (reverse) {
            // Without -n, --since asks for all of them.
            const bool ok = reader.reverse(filter.hasSince() && !haveCount ? UINT32_MAX : count);
            // Damage gives status 1 even when the walk and the output succeeded.
            return ok && treltools::standardOutputOk(kName) && !reader.damaged() ? 0 : 1;
        }
        // The order of these branches is the precedence. With -n +N and --since together, startNth
        // picks the start from all records present, and the filter then drops the older ones.
        if (haveCursor > 0) {
            r = keeper.resume(reader, saved);
        } else if (haveFrom) {
            reader.startAt(from);
        } else if (haveNth) {
            r = treltail::startNth(reader, nth);
        } else if (filter.hasSince()) {
            r = treltail::startSince(reader, filter.since());
            // For --since with -n 5, the start moves from the first record in range to the fifth
            // last that passes. A failure has already been reported by drain(), hence the bare
            // return.
            if (r == TREL_OK && haveCount && !reader.startLastPassing(count)) return 1;
        } else if (filter.active()) {
            // The largest count asks for the whole log, since how far back the last passing
            // records lie is unknown. Here the default of 10 applies, unlike under --since.
            r = treltail::startLast(reader, UINT32_MAX);
            if (r == TREL_OK && !reader.startLastPassing(count)) return 1;
        } else {
            // With no filter each record passes, so the start follows from the record numbers
            // without reading any.
            r = treltail::startLast(reader, count);
        }
    }
    if (r != TREL_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, treltools::resultText(r).c_str());
        return 1;
    }

    // Installed after the start is found: drain() returns true when stopped, so a count cut short
    // by the flag would pass for a finished one. With no SA_RESTART in the flags, a blocking
    // system call can end with EINTR rather than resume.
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The checkpoint belongs to the branch without -f and is skipped when drain() fails. It is
    // needed without a cursor file too, as drain() can return with lines still gathered.
    const bool ok = follow ? follower.run() : reader.drain() && keeper.checkpoint(reader);
    return ok && !reader.damaged() ? 0 : 1;
}
