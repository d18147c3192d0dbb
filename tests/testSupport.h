// Helpers shared by the tests: temporary folders and byte-level fixtures.
#pragma once

#include <cstdint>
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

}  // namespace trel_test

// Helpers for the opening, searching, reading and dump tests.
#include <sys/types.h>

#include <memory>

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

// A child process holding a whole-file write lock on a path. The constructor
// returns once the lock is held (or the child failed: held() is false). With
// holdMs >= 0 the child lets go by itself that long after taking the lock.
class ChildWriteLock {
public:
    explicit ChildWriteLock(const std::string& path, int holdMs = -1);
    ~ChildWriteLock();
    ChildWriteLock(const ChildWriteLock&) = delete;
    ChildWriteLock& operator=(const ChildWriteLock&) = delete;
    bool held() const { return held_; }
    // True once the child says it is about to unlock; waits at most ms.
    bool releasing(int ms);
    // Ends the child (releasing the lock) and reaps it.
    void release();

private:
    pid_t pid_ = -1;
    int status_ = -1;   // child -> parent: '1' locked, '0' failed, 'r' releasing
    int control_ = -1;  // parent -> child: closed to let go
    bool held_ = false;
};

// Record n read by number: its text (empty unless the read gave 0), and the
// result in *result when asked for.
std::string readAbs(TrelLog* log, uint32_t n, int* result = nullptr);

// The whole-file lock that another process sees on a path (F_GETLK from a
// child): F_UNLCK, F_RDLCK or F_WRLCK; -1 when the child could not ask.
int lockSeenElsewhere(const std::string& path);

}  // namespace trel_test
