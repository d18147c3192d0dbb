// Self-checking records and the checks the stress and crash tests share.
//
// A record is one line of text that names its writer and sequence number at
// both ends and carries a checksum:
//     WW-SSSSSS:<payload>:WW-SSSSSS:CCCCCCCC
// Its length and payload are a pure function of (writer, sequence), so any
// record, or the surviving end of one, can be checked against the text that
// was written.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "trel.h"

namespace trel_stress {

// Data bytes per line of the logs the tests create (L = 65).
constexpr uint16_t kChars = 48;

std::string recordText(uint32_t writer, uint32_t seq);
// Lines a record of `bytes` bytes takes with D data bytes per line.
uint32_t linesFor(size_t bytes, int D);

enum class Kind { Whole, Tail, Prefix };
struct Ident {
    uint32_t writer = 0;
    uint32_t seq = 0;
    Kind kind = Kind::Whole;
};

// Names the record `text` (without its newline) is. A tail is what survives
// of the oldest record once its first lines are overwritten; a prefix is
// what a writer killed part way through a record leaves.
bool identify(const std::string& text, bool allowTail, bool allowPrefix, Ident* id, std::string* why);

// Records of one dump, which covers consecutive record numbers: each
// writer's sequence numbers must follow one another without a gap.
class DumpOrder {
public:
    bool add(const Ident& id, std::string* why);

private:
    std::map<uint32_t, uint32_t> last_;
};

// Which record each absolute number was seen to hold, across all dumps and
// reads of one file: a number never names two records, a record never sits
// at two numbers, and each writer's records rise with the number.
class Observations {
public:
    bool add(uint32_t abs, const Ident& id, std::string* why);
    bool merge(const Observations& other, std::string* why);
    bool checkWriterOrder(std::string* why) const;
    size_t size() const { return byAbs_.size(); }
    bool save(const std::string& path) const;
    bool load(const std::string& path, std::string* why);

private:
    static uint64_t key(const Ident& id) { return uint64_t(id.writer) << 32 | id.seq; }
    std::unordered_map<uint32_t, uint64_t> byAbs_;
    std::unordered_map<uint64_t, uint32_t> byRecord_;
};

// One record of a log read under one hold of the read lock.
struct Snapshot {
    uint32_t first = 0, last = 0;
    bool empty = true;
    std::vector<std::string> texts;  // without newlines, oldest first
};

// Reads every record F..Z while holding the library mutex and the file's read
// lock, so writers in other processes and threads cannot move the ends.
// Returns the failing result, or TREL_ERR_LOCK when the lock was busy.
int takeSnapshot(TrelLog* log, Snapshot* snap, std::string* why);

// Checks a snapshot: every record whole, the oldest possibly a tail, each
// writer gap-free; adds what it saw to `obs` when given.
bool checkSnapshot(const Snapshot& snap, Observations* obs, std::string* why);

// Runs the built treldump on `path`; gives its exit status (or -1) and output.
int runTreldump(const std::string& path, std::string* out);

// Splits text into lines; every line must end in '\n'.
bool splitLines(const std::string& text, std::vector<std::string>* lines);

// Forks a child that runs fn; a non-empty result is printed on stderr and
// makes the child exit 1. The child never returns into the caller.
template <class Fn>
pid_t forkChild(Fn fn);
void childExit(const std::string& error);

// Waits for a child; gives "" when it exited 0, a description otherwise.
std::string reap(pid_t pid, const char* what);

// Work scale: 1, or TREL_STRESS_SCALE for longer (or shorter) runs.
double workScale();

template <class Fn>
pid_t forkChild(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) childExit(fn());
    return pid;
}

}  // namespace trel_stress
