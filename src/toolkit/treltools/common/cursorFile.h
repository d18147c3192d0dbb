// The cursor file of the readers: where a run stopped, and in which log.
//
//     trel-cursor 1
//     log 0123456789abcdef      the log's identity (logIdentity)
//     next 30                   the next record to print
//     oldest 0                  the oldest record then; absent for an empty log
//
// A file holding one decimal number, the last record printed, is the older
// form and is still read (without an identity).
#pragma once

#include <cstdint>
#include <string>

namespace treltools {

// Where a run stopped: the log it read and the next record it would print.
struct Cursor {
    std::string log;       // identity; empty in a cursor of the old one-number form
    uint32_t next = 0;
    bool haveOldest = false;  // the oldest record then; absent for an empty log
    uint32_t oldest = 0;

    bool operator==(const Cursor&) const = default;
};

// 1 read, 0 absent, -1 unreadable or not a cursor (`why` says which).
int loadCursor(const char* file, Cursor& c, std::string& why);
// Replaces the file atomically; false with the reason.
bool saveCursor(const char* file, const Cursor& c, std::string& why);

}  // namespace treltools
