// Helpers shared by the trel commands. What the public library header does
// not expose (the number of lines, the variant) is decoded here from the
// file's header with the library's own codec (trelLayout.h).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "lockRetry.h"
#include "toolClock.h"
#include "trel.h"
#include "trelLayout.h"

namespace treltools {

// A log's geometry as its header states it.
struct Geometry {
    bool text = true;
    int format = kFormatText;     // kFormatText, kFormatTextCrc or kFormatBinary
    uint32_t fileSize = 0;        // S, from the header
    uint16_t lineLength = 0;      // L
    uint32_t headerSize = 0;
    uint32_t lineHeaderSize = 0;
    uint32_t lines = 0;           // N
    uint32_t dataBytes = 0;       // D = L - 1 - line header
    time_t created = 0;           // 0 for binary logs
    uint64_t actualSize = 0;      // what the file system reports
};

// Reads the header of the file open on fd (from offset 0). Returns false with
// a reason when the bytes are no usable log header.
bool readGeometry(int fd, Geometry& g, std::string& why);
// Same, by path; errno-style failures come back in `why` too.
bool readGeometry(const char* path, Geometry& g, std::string& why);

// Data characters per line of the text logs the commands create.
inline constexpr uint32_t kDefaultWidth = 120;
inline constexpr uint32_t kMaxWidth = kMaxTextLineBody - 1;  // the body holds the newline too
// The same for the checksummed variant, whose line header is 8 bytes longer.
inline constexpr uint32_t kMaxCrcWidth = kMaxLineLength - kCrcLineHeaderSize - 1;

// The variant's name, as trelinfo prints it: "text", "text with checksums"
// or "binary".
const char* variantName(int format);

// The values of --width and of a number of lines for a new log ("--lines",
// "--create-lines" in `option`): "" when `arg` is one, else the complaint.
std::string parseWidth(const char* arg, uint32_t& width);
// "" when a --width already parsed suits the variant, else the complaint.
std::string checkWidth(uint32_t width, bool checksums);
std::string parseLineCount(const char* option, const char* arg, uint32_t& lines);

// The size of a text log of `lines` lines of `width` characters.
uint64_t textLogBytes(uint32_t lines, uint32_t width, bool checksums = false);

// "tool: message", the usage line and a pointer to --help on standard error;
// returns 2, the status of bad usage.
int usageError(const char* tool, const char* usage, const std::string& message);

// Runs `call` again while it answers TREL_ERR_LOCK, within the one bound
// of lockRetry.h; gives its last result.
template <class Call>
int retryLocked(Call&& call) {
    LockRetry retry;
    lockRetryInit(&retry);
    int r;
    while (lockRetryAgain(&retry, r = call())) {
    }
    return r;
}

// The message for a library result, saying so when the lock was given up on.
// Call it before anything else can change errno.
std::string resultText(int result);

// getopt_long's ':' (an option without its value) or any other refusal (an
// unknown option) as a usage error; returns 2.
int optionError(const char* tool, const char* usage, int c, char** argv);
// The usage error for anything but exactly one operand, the log's path, left
// after the options; 0 when there is exactly one.
int oneLogOperand(const char* tool, const char* usage, int argc);

// Stats `path` before the library opens it: "" for a regular file or none at
// all (the library names that itself), else the reason, in the same words
// for every command (a directory: "Is a directory").
std::string notALogFile(const char* path);

// trel_open_file read-only, asked again while a writer holds the lock;
// returns the library's result.
int openForReading(TrelLog* log, const char* path);

// What --create-lines, --width and --checksums ask of a log that is missing.
struct NewLog {
    uint32_t lines = 0;  // 0: open only, never create
    uint32_t width = kDefaultWidth;
    bool checksums = false;
};

// Opens `path` for appending. With create.lines, first creates it when no
// file is there (a half-made file is removed again); a log that another
// process is laying out at that moment is given a second to become one.
// Returns the library's result (TREL_ERR_ERRNO with errno).
int openForAppending(TrelLog* log, const char* path, const NewLog& create);

// The usage complaint for a --create-lines log that cannot be made: "" when
// it can. At least `minRecord` bytes must fit in one record.
std::string checkNewLog(const NewLog& create, size_t minRecord = 1);

// Opens descriptors 0 to 2 on /dev/null where they are closed, so that no
// file the tool opens later lands there and takes its input or output. Call
// it first; a failure ends the process with status 1. Output to a
// descriptor that was closed fails, and what stays unchecked of standard
// output at exit is checked then (status 1 when it failed).
void ensureStandardDescriptors();

// Flushes standard output: true when everything written so far went out;
// else says "TOOL: standard output: REASON" (once) and gives false. Call it
// before anything claims that output was delivered (a cursor saved).
bool standardOutputOk(const char* tool);
// Says so for a write that failed with `error`, unless that was said already.
void standardOutputFailed(const char* tool, int error);

// Opens `path` read-only without blocking on a FIFO or device and without
// acquiring a terminal, and checks that it is a regular file. Returns the
// descriptor, or -1 with the reason in `why`.
int openRegularFile(const char* path, std::string& why);

// A short printable token that names one log for as long as it lives: the
// same file (device, inode), the same variant and geometry and, for text
// logs, the same creation time. A log re-created in place or renamed over
// the path gets another one. Computed from the file open on fd.
bool logIdentity(int fd, std::string& id, std::string& why);

// "<tool> (trel) VERSION" on standard output, the project's version.
void printVersion(const char* tool);

// Strict decimal numbers: no sign, no junk, no overflow. An optional K, M or
// G suffix (powers of 1024) is accepted when `suffixes` is set.
bool parseU64(const char* s, uint64_t& out, bool suffixes = false);
bool parseU32(const char* s, uint32_t& out);

// Local time in ISO 8601 with the UTC offset: 2024-05-01T12:34:56+02:00, or
// with milliseconds: 2024-05-01T12:34:56.789+02:00.
std::string isoTime(time_t t);
std::string isoTimeMillis(const struct timespec& ts);

}  // namespace treltools
