// Fault injection through link-time wraps: the back-end attach functions are
// wrapped so that every attached back-end runs through counting operations,
// and malloc, calloc and strdup through a counting allocator. While armed,
// the k-th counted call fails: back-end operations with -1 and errno EIO,
// allocations with null and errno ENOMEM.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trel.h"

namespace faults {

enum class Kind { Backend, Alloc };

// Counting starts at 0; the failAt-th counted call (1-based) fails.
void arm(Kind kind, long failAt);
// Stops failing and returns how many calls of the armed kind were counted.
long disarm();

// Allocations made through the wrapped names while tracking is on, and not
// freed yet. Freeing what was allocated before tracking is ignored.
void trackAllocations(bool on);
size_t liveAllocations();

int openFdCount();
bool isMapped(const std::string& path);

// A handle made before any tracking, for threads that only need the mutex.
TrelLog* probeHandle();

// Checks that the calling thread holds no library mutex, that another thread
// gets it, and (when the file exists) that another process gets a write lock
// on it.
void expectLocksFree(const std::string& path);

// Every record from the oldest to the newest, read through a fresh handle of
// the given back-end; a read that does not return 0 ends the list and is
// reported as a failure.
std::vector<std::string> dump(const std::string& path, int mode);
// The same through an open handle.
std::vector<std::string> readAll(TrelLog* log);

// One public operation and what must hold after it.
struct Env {
    Env(int mode, bool text) : mode(mode), text(text), path(dir.path("log")) {}
    int mode;
    bool text;
    trel_test::TempDir dir;
    std::string path;
    trel_test::LogPtr log;
    char* out = nullptr;
    uint32_t rec = 0;
    std::vector<std::string> expected;  // the records after a clean run
};

struct Scenario {
    std::string name;
    std::function<void(Env&)> setup;       // runs unarmed
    std::function<int(Env&)> run;          // runs armed
    std::function<void(Env&, int)> clean;  // the fault was not reached
    std::function<void(Env&)> failed;      // the fault was reached
};

// Runs the scenario once for every k until the k-th call is no longer reached;
// returns how many faults were injected. Stops at the first failing k.
long runEveryFault(const Scenario& s, Kind kind, int mode, bool text);

}  // namespace faults
