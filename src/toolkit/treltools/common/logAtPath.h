// What became of the log at a path while a command had it open, and a wait
// for the path to change.
#pragma once

#include <sys/stat.h>

#include <string>

#include "cursorFile.h"
#include "trel.h"

namespace treltools {

enum class PathState {
    kSame,       // the path still names the file open (or could not be looked at)
    kGone,       // nothing at the path
    kReplaced,   // another file at the path (renamed over it, or made anew)
    kRecreated,  // the same file, but a new log in it
};

// One stat(2) of `path` against the file (dev, ino) open: kSame, kGone or
// kReplaced. A path that cannot be looked at (not ENOENT) counts as the
// same; `now`, when given, gets what stat gave.
PathState fileAtPath(const char* path, dev_t dev, ino_t ino, struct stat* now = nullptr);

// For readers: fileAtPath against the file open on `log`, then the log in
// it: a header whose identity is not `fileId` any more, or records whose
// texts differ from those `seen` (null: none kept) mean kRecreated.
PathState logAtPath(const char* path, TrelLog* log, const std::string& fileId, const Cursor* seen);

// Wakes a reader when the log at a path may have changed: inotify on the
// file (appends) and on its folder (a log renamed over the path, removed or
// made anew). Without inotify fd() is -1 and the caller polls.
class PathWatch {
public:
    // Not watching: fd() is -1, and the caller looks at every turn. Closing
    // an inotify descriptor waits out a grace period of the kernel's (about
    // 10 ms), which a short run would spend for nothing.
    explicit PathWatch(std::string path, bool watching = true);
    ~PathWatch();
    PathWatch(const PathWatch&) = delete;
    PathWatch& operator=(const PathWatch&) = delete;

    int fd() const { return fd_; }
    // Reads what came: true when any of it was about the path (events on
    // other names in the folder are not). Watches a new file at the path.
    bool drain();

private:
    void watchFile();

    std::string path_, name_;
    int fd_ = -1;
    int folderWatch_ = -1;
    int fileWatch_ = -1;
};

}  // namespace treltools
