#include "cursorFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "treltoolsCommon.h"

namespace treltools {

namespace {

constexpr size_t kCursorMaxBytes = 4096;  // a cursor file is a few short lines
const char kCursorMagic[] = "trel-cursor 1\n";

bool isHexToken(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The file is either one decimal number, the last record printed (the old
// form), or the magic line and "key value" lines. Anything else is refused.
bool parseCursor(std::string text, Cursor& c) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    uint32_t last = 0;
    if (text.find('\n') == std::string::npos && treltools::parseU32(text.c_str(), last)) {
        c = Cursor{};
        c.next = last + 1;
        return true;
    }
    if (text.compare(0, sizeof kCursorMagic - 1, kCursorMagic) != 0) return false;
    text += '\n';
    bool haveNext = false;
    for (size_t at = sizeof kCursorMagic - 1, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) return false;
        const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        if (key == "log" && c.log.empty() && isHexToken(value)) {
            c.log = value;
        } else if (key == "next" && !haveNext && treltools::parseU32(value.c_str(), c.next)) {
            haveNext = true;
        } else if (key == "oldest" && !c.haveOldest && treltools::parseU32(value.c_str(), c.oldest)) {
            c.haveOldest = true;
        } else {
            return false;
        }
    }
    return haveNext && !c.log.empty();
}

}  // namespace

int loadCursor(const char* file, Cursor& c, std::string& why) {
    const int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        why = std::strerror(errno);
        return -1;
    }
    std::string text;
    char buf[1024];
    ssize_t n = 0;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (regular && text.size() <= kCursorMaxBytes && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, size_t(n));
    }
    const int saved = errno;
    close(fd);
    if (n < 0) {
        why = std::strerror(saved);
        return -1;
    }
    if (!regular || text.size() > kCursorMaxBytes || !parseCursor(text, c)) {
        why = "not a cursor file";
        return -1;
    }
    return 1;
}

// Written to a new file beside the cursor and renamed over it, so that a
// reader or a crash never sees half of one.
bool saveCursor(const char* file, const Cursor& c, std::string& why) {
    std::string text = std::string(kCursorMagic) + "log " + c.log + "\nnext " + std::to_string(c.next) + "\n";
    if (c.haveOldest) text += "oldest " + std::to_string(c.oldest) + "\n";
    std::string tmp = std::string(file) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    // The mode of the cursor it replaces, or what a new file would get.
    struct stat st;
    mode_t mode = 0;
    if (stat(file, &st) == 0) {
        mode = st.st_mode & 0666;
    } else {
        mode = umask(0);
        umask(mode);
        mode = 0666 & ~mode;
    }
    bool ok = fd >= 0 && fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) ok = (fsync(fd) == 0) & (close(fd) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), file) == 0) return true;
    why = std::strerror(errno);
    if (fd >= 0) unlink(tmp.c_str());
    return false;
}

}  // namespace treltools
