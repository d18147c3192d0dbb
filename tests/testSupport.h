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
// The parts' lines one after another.
std::vector<FixtureLine> concat(std::initializer_list<std::vector<FixtureLine>> parts);

}  // namespace trel_test

// Helpers for the opening, searching, reading and dump tests.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A child process with its own descriptor on the file. It obeys one-byte
// commands from a pipe and answers each with one byte:
//   'r' / 'w'  take a read / write lock without waiting   -> 'y' or 'n'
//   'u'        release its lock                           -> 'y'
//   'd'        answer, then release its lock after 300 ms -> 'y'
//   'R' / 'W'  ask whether another process's lock would block a read /
//              write lock (F_GETLK)                      -> 'r', 'w' or '-'
class LockPeer {
public:
    explicit LockPeer(const std::string& path) {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(toChild[1]);
            close(toParent[0]);
            serve(path, toChild[0], toParent[1]);
            _exit(0);
        }
        close(toChild[0]);
        close(toParent[1]);
        out_ = toChild[1];
        in_ = toParent[0];
    }
    ~LockPeer() {
        if (out_ >= 0) close(out_);  // end of commands: the child exits
        if (in_ >= 0) close(in_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0 && out_ >= 0; }

    char ask(char command) const {
        char reply = '?';
        if (write(out_, &command, 1) != 1 || read(in_, &reply, 1) != 1) return '?';
        return reply;
    }
    bool hold(short type) const { return ask(type == F_WRLCK ? 'w' : 'r') == 'y'; }
    void release() const { ask('u'); }
    // The kind of lock (as 'r' or 'w') another process holds that conflicts
    // with a write request; '-' when the file is free.
    char seen() const { return ask('W'); }
    // Whether a read request would be blocked: only by a write lock.
    bool seesWriteLock() const { return ask('R') == 'w'; }

private:
    static void serve(const std::string& path, int in, int out) {
        const int fd = open(path.c_str(), O_RDWR);
        char command;
        while (read(in, &command, 1) == 1) {
            char reply = 'y';
            struct flock fl {};
            fl.l_whence = SEEK_SET;
            switch (command) {
                case 'r':
                case 'w':
                    fl.l_type = command == 'w' ? F_WRLCK : F_RDLCK;
                    reply = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
                    break;
                case 'u':
                case 'd':
                    if (command == 'd') {
                        (void)!write(out, &reply, 1);
                        usleep(300000);
                    }
                    fl.l_type = F_UNLCK;
                    fcntl(fd, F_SETLK, &fl);
                    if (command == 'd') continue;
                    break;
                case 'R':
                case 'W':
                    fl.l_type = command == 'W' ? F_WRLCK : F_RDLCK;
                    if (fcntl(fd, F_GETLK, &fl) != 0)
                        reply = '?';
                    else
                        reply = fl.l_type == F_UNLCK ? '-' : fl.l_type == F_WRLCK ? 'w' : 'r';
                    break;
                default:
                    reply = '?';
            }
            if (write(out, &reply, 1) != 1) break;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, in_ = -1;
};


}  // namespace trel_test
