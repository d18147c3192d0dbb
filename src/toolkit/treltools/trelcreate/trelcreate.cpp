// trelcreate: make a new, empty text log of a given number of lines or size.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "trel.h"
#include "treltoolsCommon.h"

namespace {

const char kName[] = "trelcreate";
const char kUsage[] = "Usage: trelcreate [--force] [--follow] [--checksums] [--width CHARS] (--lines N | --size BYTES) PATH\n";

using treltools::kDefaultWidth;
using treltools::kMaxWidth;

void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Create an empty circular log file in the text variant.\n"
        "\n"
        "      --checksums    the checksummed text variant: every line carries a\n"
        "                     CRC-32C that every read checks, so that damage is found\n"
        "                     (8 bytes more a line; older readers refuse the file)\n"
        "  -l, --lines N      make N lines (at least 2)\n"
        "  -s, --size BYTES   make a file of about BYTES bytes (suffix K, M or G allowed)\n"
        "  -w, --width CHARS  data characters per line (1 to %u, default %u; with\n"
        "                     --checksums at most %u)\n"
        "  -f, --force        replace an existing file (its contents are lost)\n"
        "      --follow       when PATH is a symbolic link, create or replace the file\n"
        "                     it names (without it a link is refused)\n"
        "  -h, --help         show this help and exit\n"
        "      --version      show the version and exit\n"
        "\n"
        "A record longer than CHARS continues over the following lines.\n"
        "Exit status: 0 created, 1 failure, 2 bad usage.\n",
        kMaxWidth, kDefaultWidth, treltools::kMaxCrcWidth);
}

// Binds this program's name and usage text, so a caller in main can return the result directly as
// the exit status.
int usageError(const std::string& message) { return treltools::usageError(kName, kUsage, message); }

// The file a chain of symbolic links ends at (the path itself when it is
// none); a relative link is taken from its own folder.
std::string linkTarget(std::string path) {
    char buf[PATH_MAX];
    // The bound ends a circle of links, such as a to b to a. What comes back is then still a link,
    // and the lstat check in main refuses it.
    for (int hops = 0; hops < 40; ++hops) {
        const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        // readlink fails both on a path that is no link and on one that does not exist, so a
        // dangling link yields the missing name, which can then be created.
        if (n < 0) break;
        // readlink writes no terminating NUL, so the string is built from the returned length.
        const std::string link(buf, size_t(n));
        const size_t slash = path.rfind('/');
        // With path "logs/cur", the link "a.log" gives "logs/a.log", while "/srv/a.log" replaces
        // the path whole. With path "cur" there is no folder to keep, so the link text stands
        // alone.
        path = link[0] == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    return path;
}

}  // namespace

// Works in stages: parse the options, check them together, refuse unsuitable paths, claim the
// name, let the library lay out the log, then read the result back for the report. Nothing on disk
// is touched until every usage check has passed.
int main(int argc, char** argv) {
    // Comes before any open, which takes the lowest free descriptor: with 1 or 2 closed, the log
    // could get that number and printed text would land in it.
    treltools::ensureStandardDescriptors();
    // Long-only options get values above any character code, so they cannot collide with the short
    // option letters in the switch.
    enum { kVersionOpt = 1000, kFollowOpt, kChecksumsOpt };
    static const struct option options[] = {
        {"lines", required_argument, nullptr, 'l'}, {"size", required_argument, nullptr, 's'},
        {"width", required_argument, nullptr, 'w'}, {"force", no_argument, nullptr, 'f'},
        {"follow", no_argument, nullptr, kFollowOpt}, {"checksums", no_argument, nullptr, kChecksumsOpt},
        {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    // haveLines and haveSize record that an option was given, since a value of 0 could not tell
    // "absent" from "given as 0".
    bool haveLines = false, haveSize = false, force = false, follow = false, checksums = false;
    uint32_t lines = 0, width = kDefaultWidth;
    uint64_t size = 0;
    opterr = 0;
    // The leading ':' makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option. Both reach the default case, which does the reporting because opterr is 0.
    for (int c; (c = getopt_long(argc, argv, ":l:s:w:fh", options, nullptr)) != -1;) {
        switch (c) {
            case 'l':
                if (const std::string bad = treltools::parseLineCount("--lines", optarg, lines); !bad.empty())
                    return usageError(bad);
                haveLines = true;
                break;
            case 's':
                // The upper bound is what lets size be cast to uint32_t further down without
                // losing bits: 4294967295 passes, 4294967296 does not.
                if (!treltools::parseU64(optarg, size, true) || size > UINT32_MAX)
                    return usageError(std::string("--size wants a number of bytes below 4G, not '") + optarg + "'");
                haveSize = true;
                break;
            case 'w':
                if (const std::string bad = treltools::parseWidth(optarg, width); !bad.empty()) return usageError(bad);
                break;
            case 'f': force = true; break;
            case kChecksumsOpt: checksums = true; break;
            case kFollowOpt: follow = true; break;
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            default: return treltools::optionError(kName, kUsage, c, argv);
        }
    }
    // Equal flags mean both or neither was given; the message tells the two apart.
    if (haveLines == haveSize)
        return usageError(haveLines ? "give --lines or --size, not both" : "give --lines or --size");
    // Checked after the loop because the limit depends on --checksums, which may come after
    // --width.
    if (const std::string bad = treltools::checkWidth(width, checksums); !bad.empty()) return usageError(bad);
    // Must precede the use of argv[optind], which needs an operand to be there.
    if (int bad = treltools::oneLogOperand(kName, kUsage, argc)) return bad;
    const std::string target = follow ? linkTarget(argv[optind]) : argv[optind];
    const char* path = target.c_str();

    // Only --lines needs this, as --size was bounded when parsed. The product depends on three
    // options, so it waits until all are known.
    if (haveLines && treltools::textLogBytes(lines, width, checksums) > UINT32_MAX)
        return usageError("a log of " + std::to_string(lines) + " lines of " + std::to_string(width) +
                          " characters would exceed 4 GiB");

    // A link is refused, dangling or not: replacing through it would truncate
    // whatever file it names, which may not be a log at all.
    struct stat st;
    // lstat looks at the link itself, not its target. If it fails, the code goes on, and a real
    // obstacle shows when the file is created.
    if (lstat(path, &st) == 0) {
        std::string why;
        if (S_ISLNK(st.st_mode))
            why = stat(path, &st) != 0 ? "is a symbolic link to a missing file (--follow creates the file it names)"
                  : force           ? "is a symbolic link (--follow replaces the file it names)"
                                    : "is a symbolic link (--force --follow replaces the file it names)";
        else if (S_ISDIR(st.st_mode))
            why = std::strerror(EISDIR);
        else if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        if (!why.empty()) {
            std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
            return 1;
        }
    }

    // Creating empties the file; without --force only a file we made ourselves
    // is handed to the library, so a log in use is never lost by accident.
    bool madeHere = false;
    if (!force) {
        // O_EXCL tests and creates in one step, so a file that appears after the lstat gives
        // EEXIST instead of being emptied.
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                std::fprintf(stderr, "%s: %s: file exists (--force replaces it)\n", kName, path);
            else
                std::fprintf(stderr, "%s: %s: %s\n", kName, path, std::strerror(errno));
            return 1;
        }
        close(fd);
        madeHere = true;
    }

    TrelLog* log = trel_create();
    if (log == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", kName);
        if (madeHere) unlink(path);
        return 1;
    }
    // By size as the plain variant takes it: the lines that fit, two at least.
    if (checksums && !haveLines) {
        // The size of a one-line log less its header is the length of one line.
        const uint64_t L = treltools::textLogBytes(1, width, true) - trelHeaderSize(kFormatTextCrc);
        // The comparison keeps the unsigned subtraction from wrapping when size is smaller than
        // the header.
        const uint64_t room = size > trelHeaderSize(kFormatTextCrc) ? size - trelHeaderSize(kFormatTextCrc) : 0;
        // If a line took 100 bytes, a room of 1050 would give 10 lines and a room of 0 would give
        // 2, so a very small --size is exceeded.
        lines = uint32_t(std::max<uint64_t>(2, room / L));
    }
    // A log in use that --force replaces is emptied only under the write
    // lock: its readers and writers are waited for.
    const int r = treltools::retryLocked([&] {
        // The checksummed call takes a line count only, so it serves both --lines and the count
        // worked out from --size.
        const int got = checksums  ? trel_new_file_ex(log, path, lines, uint16_t(width), TREL_CREATE_CHECKSUMS)
                        : haveLines ? trel_new_file_nl(log, path, lines, uint16_t(width))
                                    : trel_new_file(log, path, uint32_t(size), uint16_t(width));
        // The handle is closed before the next try, which starts by opening the path again.
        if (got == TREL_ERR_LOCK) trel_close_file(log);
        return got;
    });
    if (r != TREL_OK) {
        // The message is made before the handle is closed, since closing could change the errno it
        // may draw on.
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, treltools::resultText(r).c_str());
        trel_close_file(log);
        trel_destroy(log);
        // Only a file this run created is removed; one that --force was to replace stays.
        if (madeHere) unlink(path);
        return 1;
    }
    trel_close_file(log);
    trel_destroy(log);

    treltools::Geometry g;
    std::string why;
    // The figures come from the finished file, not from the request: for a plain log made by
    // --size, the line count was never worked out here.
    if (!treltools::readGeometry(path, g, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    std::printf("%s\nlines: %u\nline length: %u bytes\ndata bytes per line: %u\nfile size: %u bytes\n", path,
                g.lines, unsigned(g.lineLength), g.dataBytes, g.fileSize);
    return treltools::standardOutputOk(kName) ? 0 : 1;
}
