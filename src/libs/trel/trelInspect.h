// What the commands may ask of a handle beyond the public API, and the one
// way they reach past it: read-only questions, answered under the library's
// own mutex and file lock so that a command never takes them itself. Not
// exported from the shared library: a command that uses it links the static
// one (trel_static).
#ifndef TREL_INSPECT_H
#define TREL_INSPECT_H

#include <cstdint>
#include <type_traits>

#include "trel.h"

#ifndef TREL_INTERNAL
#define TREL_INTERNAL __attribute__((visibility("hidden")))
#endif

// Both ends of an open log and the lines they stand on.
struct TrelInspectEnds {
    uint32_t oldest;      // record numbers
    uint32_t newest;
    uint32_t oldestLine;  // the line the oldest record starts on
    uint32_t newestLine;  // the line the newest record ends on
};

// Both ends, found under one hold of the read lock, so that the lines between
// them are one state of the file: 0; TREL_NO_LINES for a log without a
// record (every field then 0); else the lock's or a search's result
// (TREL_ERR_LOCK: ask again), the ends then not to be relied on.
TREL_INTERNAL int trelInspectEnds(TrelLog* log, TrelInspectEnds* ends) noexcept;

// Does the handle take file locks? False on a network file system, where the
// library takes none, and for a handle with no file.
TREL_INTERNAL bool trelInspectUsesFileLocks(const TrelLog* log) noexcept;

// Runs read(ctx) holding the library mutex and the read lock of the file open
// on `log`, so that what it reads from trel_get_fd's descriptor is one state
// of the file: read's result, or the lock's (TREL_ERR_LOCK: read did not
// run, ask again). read may call the library; it must not throw.
TREL_INTERNAL int trelInspectReadLocked(TrelLog* log, int (*read)(void* ctx), void* ctx) noexcept;

// The same for a callable: trelInspectReadLocked(log, [&] { ...; return 0; }).
template <class Read>
int trelInspectReadLocked(TrelLog* log, Read& read) noexcept {
    static_assert(std::is_invocable_r_v<int, Read&>);
    return trelInspectReadLocked(log, [](void* ctx) { return (*static_cast<Read*>(ctx))(); },
                                 const_cast<void*>(static_cast<const void*>(&read)));
}

#endif
