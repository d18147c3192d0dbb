// The cursor file of the readers: where a run stopped, and in which log.
//
//     trel-cursor 1
//     log 0123456789abcdef      the identity its records are known by
//     file 0123456789abcdef     the file's identity (logIdentity); absent: as log
//     next 30                   the next record to print
//     oldest 0 HASH             the oldest record then and a hash of its text;
//                               absent for an empty log, HASH where it was read
//     last 29 HASH              the last record delivered (next - 1) and a hash
//                               of its text; absent when there was none
//
// A log re-created in place can leave the file's identity as it was (the same
// header byte for byte); the texts of those two records then tell the logs
// apart. A file holding one decimal number, the last record printed, is the
// oldest form and is still read (without an identity), as is the form
// without file, hashes and last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "trel.h"

namespace treltools {

// Where a run stopped: the log it read and the next record it would print.
struct Cursor {
    std::string log;       // identity; empty in a cursor of the old one-number form
    std::string file;      // the file's identity when it differs from log
    uint32_t next = 0;
    bool haveOldest = false;  // the oldest record then; absent for an empty log
    uint32_t oldest = 0;
    bool haveOldestHash = false;
    uint64_t oldestHash = 0;
    bool haveLast = false;  // the last record delivered, with the hash of its text
    uint32_t last = 0;
    uint64_t lastHash = 0;

    // The identity of the file this cursor was saved from.
    const std::string& fileIdentity() const { return file.empty() ? log : file; }
    bool operator==(const Cursor&) const = default;
};

// 1 read, 0 absent, -1 unreadable or not a cursor (`why` says which).
int loadCursor(const char* file, Cursor& c, std::string& why);
// Replaces the file atomically; false with the reason. Without sync the new
// file survives a crash of the process but not necessarily of the machine.
bool saveCursor(const char* file, const Cursor& c, std::string& why, bool sync = true);

// 64-bit FNV-1a of a record's text, as a cursor keeps it.
uint64_t textHash(std::string_view text);

// The cursor of a reader of `log` that goes on at `next`: its identities,
// the oldest record and the fingerprints of it and of next - 1, read from
// the log now. A record that cannot be read goes without its hash.
Cursor cursorAt(TrelLog* log, const std::string& logId, const std::string& fileId, uint32_t next);

// Where a reader goes on from a saved cursor.
struct Resume {
    enum Kind {
        kSame,       // the cursor's log: go on at `next`
        kAhead,      // the cursor's log, but the cursor is past its newest: `next` is the end
        kRecreated,  // another log: start at its oldest record
    };
    int result = TREL_OK;  // the library's result when the log could not be read
    Kind kind = kSame;
    uint32_t next = 0;
    std::string logId;     // the identity its records go out under from now on
    bool empty = true;     // the log's newest record, for the messages
    uint32_t newest = 0;
};

// The one decision for every reader: the log open on `log`, whose file has
// identity `fileId`, against cursor `c`. Another file identity, a numbering
// that fell back below the cursor's oldest record, or a fingerprinted record
// whose text changed, mean the log was re-created; one re-created in the same
// file gets a new identity of its own, so that its records are never taken
// for the old log's.
Resume resumeFrom(TrelLog* log, const std::string& fileId, const Cursor& c);

// A fresh identity for a log re-created in a file whose identity did not
// change: the file's, its oldest record and the time mixed.
std::string newIdentity(TrelLog* log, const std::string& fileId);

}  // namespace treltools
