// Helpers shared by the tests: temporary folders and byte-level fixtures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace trel_test {

// A fresh folder under $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

std::string readFile(const std::string& path);
// v as `digits` lowercase, zero-padded hex digits, as the text variant stores it.
std::string hex(uint32_t v, int digits);
void writeFile(const std::string& path, const std::string& bytes);

// One line of a fixture: a record number and its raw data area, or empty.
struct FixtureLine {
    bool empty = true;
    uint32_t rec = 0;
    uint16_t length = 0;  // the stored length field
    std::string data;     // bytes after the line header, up to L - 1 - H
    bool continued = false;
};

// Builds the bytes of a text or binary log file, line by line.
std::string textLog(uint16_t L, const std::vector<FixtureLine>& lines, uint32_t createTime = 0x5f000000,
                    uint32_t extraTail = 0);
std::string binaryLog(uint16_t L, const std::vector<FixtureLine>& lines, uint32_t extraTail = 0);

// A written line that holds a whole record (last line) or part of one.
FixtureLine lastLine(uint32_t rec, const std::string& data);
FixtureLine contLine(uint32_t rec, uint16_t remainingPlusOne, const std::string& data);
FixtureLine emptyLine();
// Records 1 to count of random letters, one line each; a quarter hold a NUL
// inside, a quarter begin with one. printed[i] is what a reader that writes
// each record as a C string prints of record i + 1.
struct NulRecords {
    std::vector<FixtureLine> lines;
    std::vector<std::string> printed;
};
NulRecords nulRecords(uint32_t seed, uint32_t count);
// The parts' lines one after another.
std::vector<FixtureLine> concat(std::initializer_list<std::vector<FixtureLine>> parts);

}  // namespace trel_test

// Running programs as child processes and collecting what they print.
#include <sys/types.h>

namespace trel_test {

struct Result {
    int status = -1;  // exit status, 128 + signal when killed, -1 on timeout
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;              // standard input, then end of file
    int timeoutMs = 20000;          // the child is killed after this
    bool unprivileged = false;      // run as user and group 65534 when root
    std::vector<std::string> env;   // NAME=value settings added for the child
    std::vector<int> closed;        // standard descriptors the child starts without
    std::string outFile;            // standard output goes to this file (/dev/full) instead
    std::string program;            // the file to run when argv[0] is not it
};

// A sanitizer report in the child ends it with its own status (86 ASan,
// 87 UBSan), so that it never passes for the program's status 1.
Result run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A command left running, its standard output and error read as they come.
class Background {
public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Reads what comes within ms; false once both outputs have ended.
    bool pump(int ms);
    // Reads until standard output (or error) holds `text`, at most ms.
    bool waitForOut(const std::string& text, int ms);
    bool waitForErr(const std::string& text, int ms);
    void signal(int sig);
    // Reads everything and waits at most ms for the exit; its status, or -1
    // (the child still running).
    int wait(int ms);
    // Sends sig, then wait(ms).
    int stop(int sig, int ms);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

private:
    bool waitFor(const std::string& text, int ms, bool inOut);

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    std::string out_, err_;
    bool reaped_ = false;
};

// A child process with its standard output and error in files, stopped by
// its pid; one that outlives the test (killed by a time-out) dies with it.
class Process {
public:
    Process() = default;
    ~Process();  // a child still running is killed and reaped
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Standard output and error appended to one file.
    bool start(const std::vector<std::string>& argv, const std::string& logPath);
    // Each in a file of its own, emptied first.
    bool start(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath);
    pid_t pid() const { return pid_; }
    bool running();
    void kill(int sig);
    // Waits at most ms; the exit status, 128 + signal, or -1 when still running.
    int wait(int ms);

private:
    bool spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
               int flags);

    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace trel_test

// Helpers for the opening, searching, reading and dump tests.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <ostream>

#include "trel.h"

namespace trel_test {

struct LogDeleter {
    void operator()(TrelLog* log) const { trel_destroy(log); }
};
using LogPtr = std::unique_ptr<TrelLog, LogDeleter>;
inline LogPtr newLog() { return LogPtr(trel_create()); }

// A log of either variant whose lines hold `dataBytes` (D) bytes of data.
std::string variantLog(bool text, uint16_t dataBytes, const std::vector<FixtureLine>& lines);
// The lines one record occupies, continued lines first, as the writer lays them out.
std::vector<FixtureLine> recordLines(uint32_t rec, const std::string& data, int dataBytes);

// One read through an out pointer that starts neither null nor valid: the
// result, the text (empty unless the read gave 0; freed here) and whether the
// call set the pointer to null.
struct Read {
    int result = -1;
    std::string text;
    bool outNull = false;
};
using ReadFn = int (*)(TrelLog*, uint32_t, char**);
Read readWith(ReadFn read, TrelLog* log, uint32_t n);
// Where an open handle believes the ends of its log are, compared in one go.
struct Ends {
    int empty;
    uint32_t recBase, firstRec, firstLine, lastLine;
    int lockDepth;
    bool operator==(const Ends&) const = default;
};
Ends endsOf(const TrelLog* log);
std::ostream& operator<<(std::ostream& os, const Ends& e);

// Record n read by absolute number: its text, and the result in *result when
// asked for.
std::string readAbs(TrelLog* log, uint32_t n, int* result = nullptr);

// The whole-file lock that another process sees on a path (F_GETLK from a
// child): F_UNLCK, F_RDLCK or F_WRLCK; -1 when the child could not ask.
int lockSeenElsewhere(const std::string& path);

// A child process with its own descriptor on the file. It obeys one-byte
// commands from a pipe and answers each with one byte:
//   'r' / 'w'  take a read / write lock without waiting   -> 'y' or 'n'
//   'u'        release its lock                           -> 'y'
//   'd' MS     (MS: an int) answer, then after MS ms send 'x' and release
//              its lock                                   -> 'y'
//   'R' / 'W'  ask whether another process's lock would block a read /
//              write lock (F_GETLK)                      -> 'r', 'w' or '-'
class LockPeer {
public:
    explicit LockPeer(const std::string& path);
    ~LockPeer();
    LockPeer(const LockPeer&) = delete;
    LockPeer& operator=(const LockPeer&) = delete;
    bool running() const { return pid_ > 0 && out_ >= 0; }

    char ask(char command, const void* arg = nullptr, size_t argBytes = 0);
    bool hold(short type) { return ask(type == F_WRLCK ? 'w' : 'r') == 'y'; }
    void release() { ask('u'); }
    // The child lets go of its lock by itself ms after this returns, so it
    // can be held while the caller is blocked (in a command it runs, say).
    bool letGoAfter(int ms) { return ask('d', &ms, sizeof ms) == 'y'; }
    bool holdFor(short type, int ms) { return hold(type) && letGoAfter(ms); }
    // True once the child says it is about to let go (after letGoAfter), so
    // its lock was still held until then; waits at most ms.
    bool releasing(int ms);
    // The kind of lock (as 'r' or 'w') another process holds that conflicts
    // with a write request; '-' when the file is free.
    char seen() { return ask('W'); }
    // Whether a read request would be blocked: only by a write lock.
    bool seesWriteLock() { return ask('R') == 'w'; }

private:
    static void serve(const std::string& path, int in, int out);

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
    bool noticeDue_ = false;  // a letGoAfter's 'x' not read yet
};

}  // namespace trel_test

// A file system of its own that can be filled up: a tmpfs of `bytes` mounted
// on a fresh folder, in a mount namespace private to this test process (so
// that nothing outlives it; root only). Children see it too.
namespace trel_test {

class SmallFs {
public:
    explicit SmallFs(size_t bytes);
    ~SmallFs();
    SmallFs(const SmallFs&) = delete;
    SmallFs& operator=(const SmallFs&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }  // when not mounted
    std::string path(const std::string& name) const { return dir_.path(name); }
    // Takes every free block into a filler file; false if it could not.
    bool fill();
    // Gives the filler's blocks back.
    void release();

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// A binary log of `lines` empty lines of length L in which only the first
// `allocated` bytes are stored: the rest is a hole that reads as empty lines.
bool writeSparseBinaryLog(const std::string& path, uint16_t L, uint32_t lines, size_t allocated);

}  // namespace trel_test
