#include "tailFollow.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "logAtPath.h"

namespace treltail {

namespace {

constexpr int kPollMs = 200;         // without change notification
constexpr int kSafetyPollMs = 1000;  // with it: writers that leave no event

}  // namespace

void Follower::say(const char* what) {
    if (quiet_) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s\n", kName, reader_.log().path(), what);
}

void Follower::opened() {
    keeper_.forget();
    oldestAtOpen_ = treltools::Cursor();
    const treltools::Ends e = reader_.log().ends();
    oldestAtOpen_.haveOldest = e.result == TREL_OK && !e.empty;
    oldestAtOpen_.oldest = e.oldest;
}

void Follower::waitForPath() {
    say("no log there yet; waiting for one");
    gone_ = appearing_ = true;
}

// Another file at the path, a new log in the same file, nothing, or the log
// open still. Before any checkpoint, a numbering that fell back below the
// oldest record at the open tells a new log in the same file.
treltools::PathState Follower::look() {
    // No file open (no file has inode 0): whatever is at the path is another.
    if (!reader_.log().isOpen()) return treltools::fileAtPath(reader_.log().path(), 0, 0);
    const treltools::Cursor* seen = keeper_.seen();
    return treltools::logAtPath(reader_.log().path(), reader_.log().handle(), reader_.log().id(),
                                seen != nullptr ? seen : &oldestAtOpen_);
}

bool Follower::step() {
    using treltools::PathState;
    PathState state = look();
    if (state == PathState::kGone) {
        if (!gone_) {
            if (reader_.log().isOpen()) {  // what was appended before it went
                reader_.drain(true);
                reader_.output().flush();
            }
            say("log was removed; waiting for it to return");
        }
        gone_ = true;
        return true;
    }
    if (state == PathState::kReplaced && reader_.log().isOpen()) {  // the old file is still whole
        reader_.drain(true);
        reader_.output().flush();
    }
    if (state != PathState::kSame || !reader_.log().isOpen()) {
        const std::string oldId = reader_.log().id();
        int r;
        if (!reader_.openLog(r)) return true;  // not a log yet: being made; look again later
        opened();
        if (appearing_) {
            appearing_ = false;
            say("a log is there now; following it");
            reader_.startAtOldest();
            if (saved_ != nullptr && (r = keeper_.resume(reader_, *saved_)) != TREL_OK) return reader_.fail(r, false);
        } else if (state == PathState::kRecreated || reader_.log().id() != oldId) {
            if (!quiet_) {
                std::fflush(stdout);
                std::fprintf(stderr, "%s: log was re-created\n", kName);
            }
            reader_.startAtOldest();
            // A cursor's new log in the same file needs a name of its own.
            reader_.setLogId(keeper_.file() != nullptr && reader_.log().id() == oldId
                                 ? treltools::newIdentity(reader_.log().handle(), oldId)
                                 : reader_.log().id());
        }
    }
    gone_ = false;
    if (reader_.drain(true) && keeper_.checkpoint(reader_)) return true;
    // A log changed under the read: look at the path again before failing.
    state = look();
    if (state != PathState::kSame) {
        if (state != PathState::kGone) reader_.closeLog();
        return true;
    }
    return reader_.drain() && keeper_.checkpoint(reader_);
}

bool Follower::run() {
    // Watched before the first read, so that no change goes unseen; that
    // read is a step too, so a log re-created while the backlog goes out
    // is looked for at the path again like any other.
    treltools::PathWatch watch(reader_.log().path());
    for (bool ok = step(); ok;) {
        if (gStop || reader_.stopped()) return true;
        struct pollfd p[2] = {{STDOUT_FILENO, 0, 0}, {watch.fd(), POLLIN, 0}};
        const int n = poll(p, watch.fd() >= 0 ? 2 : 1, watch.fd() >= 0 ? kSafetyPollMs : kPollMs);
        if (n > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            // As a write to it would: end as by SIGPIPE, or fail if that is ignored.
            signal(SIGPIPE, SIG_DFL);
            raise(SIGPIPE);
            return false;
        }
        if (n > 0 && watch.fd() >= 0 && (p[1].revents & POLLIN)) watch.drain();
        ok = step();
    }
    return false;
}

}  // namespace treltail
