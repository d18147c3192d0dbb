// Where treltail starts printing when no cursor says: the last K records,
// the Nth from the oldest, or the first stamped at or after --since.
#pragma once

#include <cstdint>

#include "tailReader.h"

namespace treltail {

// The last `count` records; for an empty log the first one it will hold.
int startLast(Reader& reader, uint32_t count);
// The `nth` record counting from the oldest as 1 (0 is taken as 1), as
// `tail -n +N` counts lines; past the newest, nothing but what comes.
int startNth(Reader& reader, uint32_t nth);
// The first record stamped at `since` or later, found by bisection.
int startSince(Reader& reader, int64_t since);

}  // namespace treltail
