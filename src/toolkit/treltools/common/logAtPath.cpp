#include "logAtPath.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "treltoolsCommon.h"

namespace treltools {

PathState fileAtPath(const char* path, dev_t dev, ino_t ino, struct stat* now) {
    struct stat st;
    if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PathState::kGone : PathState::kSame;
    if (now != nullptr) *now = st;
    return st.st_dev != dev || st.st_ino != ino ? PathState::kReplaced : PathState::kSame;
}

PathState logAtPath(const char* path, TrelLog* log, const std::string& fileId, const Cursor* seen) {
    struct stat open;
    if (fstat(trel_get_fd(log), &open) != 0) return PathState::kSame;
    const PathState s = fileAtPath(path, open.st_dev, open.st_ino);
    if (s != PathState::kSame) return s;
    std::string id, why;
    if (!logIdentity(trel_get_fd(log), id, why) || id != fileId) return PathState::kRecreated;
    if (seen != nullptr) {
        const Resume r = resumeFrom(log, fileId, *seen);
        if (r.result == TREL_OK && r.kind == Resume::kRecreated) return PathState::kRecreated;
    }
    return PathState::kSame;
}

PathWatch::PathWatch(std::string path, bool watching) : path_(std::move(path)) {
    if (!watching) return;
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    folderWatch_ = inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
    watchFile();
}

PathWatch::~PathWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool PathWatch::drain() {
    if (fd_ < 0) return false;
    bool about = false, moved = false;
    alignas(struct inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(fd_, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(events + at);
            at += ssize_t(sizeof(struct inotify_event)) + ssize_t(e->len);
            // A watch given up: said by the folder's events, and a removed
            // watch's own would wake the reader again and again.
            if (e->mask & IN_IGNORED) continue;
            if (e->mask & IN_Q_OVERFLOW) {
                about = moved = true;
            } else if (e->wd != folderWatch_) {
                about = true;  // the file's own events carry no name
            } else if (e->len > 0 && name_ == e->name) {
                about = moved = true;
            }
        }
    }
    if (moved) watchFile();  // a new file at the path needs a watch of its own
    return about;
}

void PathWatch::watchFile() {
    // The same file keeps its watch; another gets one, and the old one goes.
    const int wd = inotify_add_watch(fd_, path_.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE);
    if (fileWatch_ >= 0 && wd != fileWatch_) inotify_rm_watch(fd_, fileWatch_);
    fileWatch_ = wd;
}

}  // namespace treltools
