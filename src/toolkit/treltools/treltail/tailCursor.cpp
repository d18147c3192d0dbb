/*
 * Ties a reader's place in a log to a cursor, in both directions. resume() sets the reader's
 * identity and start from a cursor, so the reader needs its log open by then. checkpoint() flushes
 * the output, then notes the place reached in seen_ and, when there is a cursor file, saves it
 * there.
 */
#include "tailCursor.h"

#include <cstdio>
#include <string>

#include "treltoolsCommon.h"

namespace treltail {

int CursorKeeper::resume(Reader& reader, const treltools::Cursor& c) {
    const treltools::Resume r = treltools::resumeFrom(reader.log().handle(), reader.log().id(), c);
    if (r.result != TREL_OK) return r.result;
    reader.setLogId(r.logId);
    // Record numbers from the old log mean nothing in this one, so reading begins at its oldest
    // record.
    if (r.kind == treltools::Resume::kRecreated) {
        if (!quiet_) std::fprintf(stderr, "%s: log was re-created\n", kName);
        reader.startAtOldest();
        return TREL_OK;
    }
    reader.startAt(r.next);
    if (r.kind == treltools::Resume::kAhead && !quiet_)
        std::fprintf(stderr, "%s: %s: cursor %s is ahead of the newest record (%s); going on from the end\n", kName,
                     file_, std::to_string(c.next).c_str(), r.empty ? "none" : std::to_string(r.newest).c_str());
    return TREL_OK;
}

bool CursorKeeper::checkpoint(Reader& reader) {
    sinceSave_ = 0;
    const bool keep = (file_ != nullptr || following_) && reader.log().isOpen();
    // The fingerprints are read before the output goes out: a writer that
    // re-creates the log once it has seen the output cannot slip its new
    // records into them.
    treltools::Cursor c;
    if (keep) {
        uint32_t next = reader.next();
        // A reader still at the oldest is noted by that record's number; in an empty log next()
        // stands.
        if (reader.atOldest()) {
            const treltools::Ends e = reader.log().ends();
            if (e.result == TREL_OK && !e.empty) next = e.oldest;
        }
        c = treltools::cursorAt(reader.log().handle(), reader.logId(), reader.log().id(), next);
    }
    if (!reader.output().flush() || !treltools::standardOutputOk(kName)) return false;
    if (!keep) return true;
    seen_ = c;
    fingerprinted_ = true;
    // An unchanged cursor is not saved again; seen_ is already set, so a follower without a file
    // has it too.
    if (file_ == nullptr || (saved_ && c == savedCursor_)) return true;
    std::string why;
    if (!treltools::saveCursor(file_, c, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, file_, why.c_str());
        return false;
    }
    saved_ = true;
    savedCursor_ = c;
    return true;
}

}  // namespace treltail
