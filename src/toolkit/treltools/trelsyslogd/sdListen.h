// Sockets handed over by a service manager (LISTEN_FDS, LISTEN_PID) and the
// readiness messages it waits for (NOTIFY_SOCKET). Both protocols are done
// by hand: they are a few environment variables and one datagram, and a
// daemon meant for small hosts should not need the manager's library.
#pragma once

#include <string>
#include <vector>

namespace trelsyslogd {

struct PassedSocket {
    int fd;
    std::string name;  // LISTEN_FDNAMES' entry, or the bound path
};

// The descriptors passed to this process, each checked to be a local
// datagram socket and made close-on-exec; the variables are then removed
// from the environment. Nothing passed: an empty list. False with a reason
// when something was passed that this daemon cannot use.
bool passedSockets(std::vector<PassedSocket>& out, std::string& why);

// Sends one state ("READY=1", "STOPPING=1", ...) to the manager when
// NOTIFY_SOCKET names one; false with a reason only when sending failed.
bool notifyManager(const std::string& state, std::string& why);

}  // namespace trelsyslogd
