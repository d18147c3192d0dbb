/*
 * Checks that commands share before and around the library's work on a log, with one wording for
 * what goes wrong. Reasons travel as text: through `why` beside a false or -1 result, or as a
 * returned string that is empty when there is no complaint. The header decoding in readGeometry is
 * also the first step of logIdentity, so a token exists only for a usable log. The two functions
 * that open logs through the library return its result code instead, with errno kept for
 * resultText. The functions that check standard output share one flag, so its failure is told
 * once.
 */
#include "treltoolsCommon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trel.h"
#include "trelLayout.h"

namespace treltools {

namespace {

// tm_gmtoff counts seconds east of UTC. The sign is split off first, because dividing a negative
// offset would put a minus into both parts: -12600 gives 12600, then 3 hours and 210 % 60 = 30
// minutes, "-03:30".
std::string offsetSuffix(const struct tm& tm) {
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    return buf;
}

// FNV-1a, 64 bits: stable across builds and hosts, unlike std::hash.
uint64_t fnv1a(uint64_t h, uint64_t value) {
    // Bytes are taken by shifting, lowest first, so the result does not depend on the host's byte
    // order.
    for (int i = 0; i < 8; ++i) {
        h ^= (value >> (8 * i)) & 0xff;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Never reset: once it is set, standardOutputOk answers false for the rest of the process.
bool gOutputReported = false;  // standardOutputOk said so once already

// The last word on output that a tool did not check itself (--help, say).
void checkStandardOutputAtExit() {
    // _exit, because this runs inside exit(), which must not be entered a second time. When the
    // failure was reported earlier, the status the tool chose stands.
    if (!gOutputReported && !standardOutputOk(program_invocation_short_name)) _exit(1);
}

}  // namespace

void ensureStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: fd itself, as every lower one is open.
        // Read-only, so that output to a closed descriptor still fails
        // (EBADF) instead of vanishing into /dev/null as a success.
        const int got = open("/dev/null", O_RDONLY);
        if (got != fd) _exit(1);
    }
    // Exit handlers run before stdio's own final flush, so the check still meets text waiting in
    // the buffer and can turn its failure into a status.
    std::atexit(checkStandardOutputAtExit);
}

bool standardOutputOk(const char* tool) {
    if (gOutputReported) return false;
    // Cleared so that a stale value from some earlier call is not given as the reason.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && !std::ferror(stdout)) return true;
    // A failed write earlier leaves the error flag but maybe no errno.
    standardOutputFailed(tool, !flushed && errno != 0 ? errno : EIO);
    return false;
}

void standardOutputFailed(const char* tool, int error) {
    if (gOutputReported) return;
    std::fprintf(stderr, "%s: standard output: %s\n", tool, std::strerror(error));
    gOutputReported = true;
}

int openRegularFile(const char* path, std::string& why) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (S_ISREG(st.st_mode))
        return fd;
    else
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    // Reached by each refusal after the open. `why` is filled before this, as close may change
    // errno.
    close(fd);
    return -1;
}

bool logIdentity(int fd, std::string& id, std::string& why) {
    Geometry g;
    struct stat st;
    if (!readGeometry(fd, g, why)) return false;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // The order and number of the values hashed are part of the token: changing either gives every
    // existing log a new identity.
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint64_t v : {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(g.text), uint64_t(g.created),
                       uint64_t(g.lineLength), uint64_t(g.fileSize)})
        h = fnv1a(h, v);
    // Sixteen hexadecimal digits and the terminating NUL.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    id = buf;
    return true;
}

// Uses pread, so the descriptor's offset stays where the caller had it. g is untouched when the
// type or header check fails, but holds the header's values, with lines and dataBytes still 0,
// when only the geometry is refused.
bool readGeometry(int fd, Geometry& g, std::string& why) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return false;
    }
    unsigned char h[kTextHeaderSize] = {};
    const ssize_t got = pread(fd, h, sizeof h, 0);
    if (got < 0) {
        why = std::strerror(errno);
        return false;
    }
    // The library's own decoder and rules: what it opens, the tools take.
    TrelHeader header{};
    if (st.st_size < kSmallestLogFile || trelDecodeHeader(h, size_t(got), &header) != TREL_OK) {
        why = trel_error_str(TREL_ERR_NOT_LOG);
        return false;
    }
    g = Geometry{};
    g.text = header.iTextFormat != 0;
    g.format = header.iTextFormat;
    g.fileSize = header.iFileSize;
    g.lineLength = header.iLineLength;
    g.created = time_t(header.iCreateTime);
    g.headerSize = trelHeaderSize(header.iTextFormat);
    g.lineHeaderSize = uint32_t(trelLineHeaderBytes(header.iTextFormat));
    g.actualSize = uint64_t(st.st_size);
    if (!trelUsableGeometry(header, g.actualSize)) {
        // Picks the reason for a refusal already decided. The last branch is what remains when the
        // line length is usable and the file is as long as stated.
        if (trelDataBytesFor(g.lineLength, header.iTextFormat) < 0)
            why = "line length " + std::to_string(g.lineLength) + " leaves no room for data";
        else if (uint64_t(g.fileSize) > g.actualSize)
            why = "header states " + std::to_string(g.fileSize) + " bytes but the file holds " +
                  std::to_string(g.actualSize);
        else
            why = "header states a size of " + std::to_string(g.fileSize) + " bytes: no room for a line";
        return false;
    }
    g.lines = trelLinesIn(header);
    g.dataBytes = uint32_t(trelDataBytesFor(g.lineLength, header.iTextFormat));
    return true;
}

bool readGeometry(const char* path, Geometry& g, std::string& why) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const bool ok = readGeometry(fd, g, why);
    close(fd);
    return ok;
}

// On a range failure `width` has already been overwritten with the refused number, so use it only
// after an empty answer.
std::string parseWidth(const char* arg, uint32_t& width) {
    if (parseU32(arg, width) && width >= 1 && width <= kMaxWidth) return "";
    return "--width wants 1 to " + std::to_string(kMaxWidth) + ", not '" + arg + "'";
}

std::string parseLineCount(const char* option, const char* arg, uint32_t& lines) {
    // A record must leave one line to itself: two lines at least.
    if (parseU32(arg, lines) && lines >= 2) return "";
    return std::string(option) + " wants a number of at least 2, not '" + arg + "'";
}

std::string checkWidth(uint32_t width, bool checksums) {
    if (!checksums || width <= kMaxCrcWidth) return "";
    return "--width wants 1 to " + std::to_string(kMaxCrcWidth) + " with --checksums, not " + std::to_string(width);
}

// The product is taken in 64 bits, which lets checkNewLog see a size beyond 32 bits instead of a
// wrapped one. `width` is narrowed to 16 bits, so it must have been range-checked before.
uint64_t textLogBytes(uint32_t lines, uint32_t width, bool checksums) {
    const int format = checksums ? kFormatTextCrc : kFormatText;
    return uint64_t(lines) * trelLineLengthFor(uint16_t(width), format) + trelHeaderSize(format);
}

const char* variantName(int format) {
    return format == kFormatTextCrc ? "text with checksums" : format == kFormatBinary ? "binary" : "text";
}

void printVersion(const char* tool) { std::printf("%s (trel) %s\n", tool, TREL_VERSION); }

bool parseU64(const char* s, uint64_t& out, bool suffixes) {
    // Demanding a digit first refuses null, empty text, signs and leading blanks at once.
    if (s == nullptr || *s < '0' || *s > '9') return false;
    uint64_t v = 0;
    const char* p = s;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t d = uint64_t(*p - '0');
        // Tests before multiplying, since v * 10 + d could wrap. With v = 1844674407370955161, d =
        // 5 is still accepted and gives UINT64_MAX, while d = 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (*p != '\0') {
        if (!suffixes || p[1] != '\0') return false;
        int shift = 0;
        switch (*p) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            default: return false;
        }
        // The same test for the suffix: no set bit may be shifted out. "3K" becomes 3 << 10 =
        // 3072.
        if (v > (UINT64_MAX >> shift)) return false;
        v <<= shift;
    }
    out = v;
    return true;
}

bool parseU32(const char* s, uint32_t& out) {
    uint64_t v = 0;
    if (!parseU64(s, v) || v > UINT32_MAX) return false;
    out = uint32_t(v);
    return true;
}

std::string isoTime(time_t t) {
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return "?";
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf + offsetSuffix(tm);
}

std::string isoTimeMillis(const struct timespec& ts) {
    struct tm tm;
    if (localtime_r(&ts.tv_sec, &tm) == nullptr) return "?";
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Written over strftime's NUL at n. The division truncates, so 999999999 ns gives .999 and
    // never carries into the seconds.
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", long(ts.tv_nsec / 1000000));
    return buf + offsetSuffix(tm);
}

// `usage` is printed directly before "Try", so it must end with its own newline.
int usageError(const char* tool, const char* usage, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", tool, message.c_str(), usage, tool);
    return 2;
}

int optionError(const char* tool, const char* usage, int c, char** argv) {
    const std::string option = argv[optind - 1];
    return usageError(tool, usage,
                      c == ':' ? "option '" + option + "' needs a value" : "unknown option '" + option + "'");
}

// Relies on optind, so it belongs after the option loop has ended.
int oneLogOperand(const char* tool, const char* usage, int argc) {
    if (optind + 1 == argc) return 0;
    return usageError(tool, usage, optind == argc ? "no log file named" : "only one log file, please");
}

std::string notALogFile(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (S_ISREG(st.st_mode)) return "";
    return S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
}

std::string resultText(int result) {
    char buf[160];
    return lockResultText(result, buf, sizeof buf);
}

int openForReading(TrelLog* log, const char* path) {
    return retryLocked([&] {
        const int r = trel_open_file(log, path, 0);
        // Closed after each lock refusal, so the next attempt starts afresh.
        if (r == TREL_ERR_LOCK) trel_close_file(log);
        return r;
    });
}

int openForAppending(TrelLog* log, const char* path, const NewLog& create) {
    if (create.lines > 0) {
        // O_EXCL lets just one of several processes create the file. That one lays it out; the
        // others get EEXIST and go on to the opening loop below.
        const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            const int r = trel_new_file_ex(log, path, create.lines, uint16_t(create.width),
                                           create.checksums ? TREL_CREATE_CHECKSUMS : 0u);
            if (r != TREL_OK) {
                // Closing and unlinking can change errno, which the caller needs with
                // TREL_ERR_ERRNO. Only a file created by this call is removed.
                const int saved = errno;
                trel_close_file(log);
                unlink(path);
                errno = saved;
            }
            return r;
        }
        if (errno != EEXIST) return TREL_ERR_ERRNO;
    }
    int r;
    // Up to 100 pauses of 10 ms make the second granted to another creator. Without create.lines
    // the count is 0, so a file that is no log is reported at once.
    for (int tries = create.lines > 0 ? 100 : 0;; --tries) {
        r = retryLocked([&] {
            const int got = trel_open_file(log, path, 1);
            if (got == TREL_ERR_LOCK) trel_close_file(log);
            return got;
        });
        if (r != TREL_ERR_NOT_LOG || tries <= 0) break;
        trel_close_file(log);
        poll(nullptr, 0, 10);
    }
    return r;
}

std::string checkNewLog(const NewLog& create, size_t minRecord) {
    if (create.lines == 0) return "";
    const std::string what = "a log of " + std::to_string(create.lines) + " lines of " +
                             std::to_string(create.width) + " characters";
    // For example, 36000000 lines of 120 characters need over 4320000000 bytes, more than
    // UINT32_MAX, even before line headers.
    if (textLogBytes(create.lines, create.width, create.checksums) > UINT32_MAX) return what + " would exceed 4 GiB";
    if (trelLongestRecord(int(create.width), create.lines) < minRecord)
        return what + " takes no message of " + std::to_string(minRecord) + " bytes";
    return "";
}

}  // namespace treltools
