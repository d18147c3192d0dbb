// treltail -f: following the path as logs come and go at it.
#pragma once

#include <cstdint>

#include "cursorFile.h"
#include "logAtPath.h"
#include "tailCursor.h"
#include "tailReader.h"

namespace treltail {

class Follower {
public:
    // `saved`: the cursor to go on from in a log that appears at a path
    // that had none (null: from its oldest record).
    Follower(Reader& reader, CursorKeeper& keeper, bool quiet, const treltools::Cursor* saved)
        : reader_(reader), keeper_(keeper), quiet_(quiet), saved_(saved) {}

    // Notes the log just opened, the first or one found at the path later.
    void opened();
    // Nothing at the path yet: says so, and waits for a log there.
    void waitForPath();

    // Waits for changes and prints what comes, until a signal, --until, a
    // failure (false) or standard output breaks (ends as by SIGPIPE).
    bool run();

private:
    // Looks at the path once and prints what the log there holds now.
    bool step();
    treltools::PathState look();
    void say(const char* what);

    Reader& reader_;
    CursorKeeper& keeper_;
    bool quiet_;
    const treltools::Cursor* saved_;
    bool gone_ = false;
    bool appearing_ = false;             // waiting for the first log at the path
    treltools::Cursor oldestAtOpen_;     // the numbering then, before any checkpoint
};

}  // namespace treltail
