// treltail's cursor file: where to go on from, and where it stopped. A
// follower keeps the same fingerprints without a file, to tell a log
// re-created in place.
#pragma once

#include <cstdint>

#include "cursorFile.h"
#include "tailReader.h"

namespace treltail {

class CursorKeeper {
public:
    // `file` null: no cursor file. `following`: fingerprints are kept anyway.
    CursorKeeper(const char* file, bool following, bool quiet) : file_(file), following_(following), quiet_(quiet) {}

    const char* file() const { return file_; }

    // Sets the reader's start and identity from cursor `c` of the log it has
    // open, saying so when the cursor is of another log or ahead of it.
    int resume(Reader& reader, const treltools::Cursor& c);

    // Output first, then the cursor: it never claims more than was printed.
    bool checkpoint(Reader& reader);
    // Counted per record of a backlog: a checkpoint every so many.
    bool backlog(Reader& reader) {
        return ++sinceSave_ < kCursorEvery || checkpoint(reader);
    }

    // What the last checkpoint saw, for a follower's look at the path; null
    // when none was made of the log open now.
    const treltools::Cursor* seen() const { return fingerprinted_ ? &seen_ : nullptr; }
    void forget() { fingerprinted_ = false; }

private:
    static constexpr uint32_t kCursorEvery = 4096;  // records between cursor saves in a backlog

    const char* file_;
    bool following_;
    bool quiet_;
    uint32_t sinceSave_ = 0;
    bool saved_ = false;
    treltools::Cursor savedCursor_;
    bool fingerprinted_ = false;  // seen_ holds what the last checkpoint saw
    treltools::Cursor seen_;
};

}  // namespace treltail
