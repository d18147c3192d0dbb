/*
 * Takes over sockets announced in environment variables and reports state back to whoever started
 * the process. passedSockets copies what it needs from the variables, clears them, then checks the
 * descriptors one by one from 3 upwards. A later call therefore finds nothing and gives an empty
 * list, so the first result must be kept. Since it changes the environment, it belongs before
 * other threads start. notifyManager shares no state with it and can be called repeatedly: it
 * opens and closes its own socket each time.
 */
#include "sdListen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "treltoolsCommon.h"

namespace trelsyslogd {

namespace {

constexpr int kFirstPassed = 3;  // SD_LISTEN_FDS_START
constexpr unsigned kMaxPassed = 64;

bool number(const char* text, uint32_t& out) { return text != nullptr && treltools::parseU32(text, out); }

std::string socketPath(int fd) {
    sockaddr_un a{};
    socklen_t length = sizeof a;
    // An unnamed socket returns only the family, and an abstract name begins with a NUL; neither
    // gives a printable path, so the descriptor number stands in.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || length <= sizeof(sa_family_t) ||
        a.sun_path[0] == '\0')
        return "descriptor " + std::to_string(fd);
    return std::string(a.sun_path, strnlen(a.sun_path, sizeof a.sun_path));
}

void forget() {
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

}  // namespace

bool passedSockets(std::vector<PassedSocket>& out, std::string& why) {
    out.clear();
    const char* pidText = getenv("LISTEN_PID");
    const char* countText = getenv("LISTEN_FDS");
    if (pidText == nullptr || countText == nullptr) return true;
    uint32_t pid = 0, count = 0;
    // Meant for another process (a parent that did not clear them): not ours.
    if (!number(pidText, pid) || pid != uint32_t(getpid())) {
        forget();
        return true;
    }
    if (!number(countText, count) || count > kMaxPassed) {
        // The message is built before forget(), because unsetenv may invalidate the text that
        // getenv returned.
        why = std::string("LISTEN_FDS: not a count of 0 to ") + std::to_string(kMaxPassed) + ": '" + countText + "'";
        forget();
        return false;
    }
    std::vector<std::string> names;
    if (const char* n = getenv("LISTEN_FDNAMES")) {
        std::string all(n);
        for (size_t at = 0;;) {
            const size_t colon = all.find(':', at);
            // Empty entries are kept so that positions still match descriptors: "a::b" gives "a",
            // "" and "b" for 3, 4 and 5.
            names.push_back(all.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
            if (colon == std::string::npos) break;
            at = colon + 1;
        }
    }
    forget();
    for (uint32_t i = 0; i < count; ++i) {
        const int fd = kFirstPassed + int(i);
        int type = 0, domain = 0;
        socklen_t length = sizeof type;
        const bool isSocket = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
        length = sizeof domain;
        if (!isSocket || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX ||
            type != SOCK_DGRAM) {
            why = "passed descriptor " + std::to_string(fd) +
                  (isSocket ? " is not a local datagram socket" : std::string(" is not a socket: ") + std::strerror(errno));
            return false;
        }
        const int flags = fcntl(fd, F_GETFD);
        // Adds to the flags already set; without close-on-exec, a program started later would
        // inherit the socket.
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        std::string name = socketPath(fd);
        if (i < names.size() && !names[i].empty() && names[i] != "unknown" && names[i] != "stored")
            name += " (" + names[i] + ")";
        out.push_back({fd, name});
    }
    return true;
}

bool notifyManager(const std::string& state, std::string& why) {
    const char* target = getenv("NOTIFY_SOCKET");
    if (target == nullptr || target[0] == '\0') return true;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t length = std::strlen(target);
    // '@' stands for the abstract namespace, a leading NUL.
    if ((target[0] != '/' && target[0] != '@') || length >= sizeof a.sun_path) {
        why = std::string("NOTIFY_SOCKET: not a socket path: '") + target + "'";
        return false;
    }
    std::memcpy(a.sun_path, target, length);
    if (target[0] == '@') a.sun_path[0] = '\0';
    // A path counts its closing NUL, an abstract name does not, since there each counted byte is
    // part of the name. With sun_path at offset 2, "/run/x" gives 2 + 6 + 1 = 9 and "@abc" gives 2
    // + 4 = 6.
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length + (target[0] == '/' ? 1 : 0));
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("NOTIFY_SOCKET: ") + std::strerror(errno);
        return false;
    }
    const ssize_t sent =
        sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), size);
    // Saved at once, since close may overwrite errno.
    const int e = errno;
    close(fd);
    if (sent != ssize_t(state.size())) {
        why = std::string("NOTIFY_SOCKET ") + target + ": " + (sent < 0 ? std::strerror(e) : "short send");
        return false;
    }
    return true;
}

}  // namespace trelsyslogd
