// The two ends of an open log, and which records "the last K" are.
#pragma once

#include <cstdint>

#include "trel.h"
#include "treltoolsCommon.h"

namespace treltools {

// Whether record number a comes after b, modulo 2^32.
inline bool recordAfter(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }

// The oldest and newest record of an open log; `empty` for a log that holds none.
struct Ends {
    int result = TREL_OK;
    bool empty = true;
    uint32_t oldest = 0, newest = 0;

    bool holds(uint32_t rec) const { return !empty && !recordAfter(oldest, rec) && !recordAfter(rec, newest); }
};

// Both ends, each asked again while a writer holds the lock.
inline Ends logEnds(TrelLog* log) {
    Ends e;
    e.result = retryLocked([&] { return trel_first_abs_rec(log, &e.oldest); });
    if (e.result == TREL_OK) e.result = retryLocked([&] { return trel_last_abs_rec(log, &e.newest); });
    if (e.result == TREL_NO_LINES)
        e.result = TREL_OK;
    else if (e.result == TREL_OK)
        e.empty = false;
    return e;
}

// The first of the last `count` records of oldest..newest: all of them when
// fewer are there. Numbers are taken modulo 2^32.
inline uint32_t firstOfLast(uint32_t oldest, uint32_t newest, uint32_t count) {
    const uint32_t present = newest - oldest + 1;
    return count >= present ? oldest : newest - count + 1;
}

}  // namespace treltools
