/*
 * Gives the server tests what they need around a child process: finding its program, picking a
 * port, waiting until it accepts connections and checking what it wrote. freePort comes before a
 * server's start and waitForPort after it; the latter, like the tests' own polling, is built on
 * waitUntil. Ports already given out are remembered for the life of the process. For the output,
 * readArrivals turns a file into records, whose numbers checkAtLeastOnceInOrder can then judge.
 */
#include "serverSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace ship_test {

bool inCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

std::string findFile(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates)
        if (access(c.c_str(), F_OK) == 0) return c;
    return "";
}

namespace {

sockaddr_in loopback(int port) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Tries the port and lets it go again, so the answer holds only for this moment; another process
// may still take it before the server does.
bool bindable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = loopback(port);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The lowest port the kernel picks for outgoing connections.
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    // A missing file or a range that starts at 12000 or lower gives 32768, so freePort has at
    // least the ports 10000 to 12000 to draw from.
    return in >> low >> high && low > 12000 ? low : 32768;
}

}  // namespace

int freePort() {
    static std::mutex mu;
    static std::set<int> given;
    // The process id goes into the seed so that test programs running side by side draw different
    // ports.
    static std::mt19937 rng(std::random_device{}() ^ unsigned(getpid()));
    std::lock_guard<std::mutex> g(mu);
    std::uniform_int_distribution<int> pick(10000, ephemeralLow() - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = pick(rng);
        // The set covers ports handed out but not bound yet, which bindable() would still call
        // free.
        if (given.count(port) == 0 && bindable(port)) {
            given.insert(port);
            return port;
        }
    }
    return -1;
}

bool waitForPort(int port, int ms, Process* server) {
    return waitUntil(ms, [port, server] {
        // A server that has ended will never listen, so true stops the polling at once; the check
        // after waitUntil then turns it into false.
        if (server != nullptr && !server->running()) return true;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(port);
        const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }) && (server == nullptr || server->running());
}

bool waitUntil(int ms, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // done() runs before the clock is looked at, so it is tried at least once even with ms = 0. A
    // slow done() is not interrupted.
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

size_t countLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    size_t n = 0;
    char buf[1 << 16];
    // The last, shorter block makes read() fail but leaves its bytes in gcount(), so it is still
    // counted before the break. A last line without a newline does not count.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) n += buf[i] == '\n';
        if (!in) break;
    }
    return n;
}

std::vector<Arrival> readArrivals(const std::string& path, size_t* junk) {
    std::vector<Arrival> out;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    size_t bad = 0;
    while (std::getline(in, line)) {
        // [trel@32473 log="ID" rec="N"] MSG
        const size_t l = line.find(" log=\"");
        const size_t r = line.find("\" rec=\"");
        const size_t e = r == std::string::npos ? r : line.find("\"]", r + 7);
        if (line.empty() || line[0] != '[' || l == std::string::npos || r == std::string::npos ||
            e == std::string::npos) {
            ++bad;
            continue;
        }
        Arrival a;
        // The offsets skip the markers: 6 characters of ` log="`, 7 of `" rec="`, 3 of `"] `. A
        // line that ends right at `"]` has an empty message.
        a.log = line.substr(l + 6, r - l - 6);
        a.rec = uint32_t(std::strtoul(line.c_str() + r + 7, nullptr, 10));
        a.message = e + 3 <= line.size() ? line.substr(e + 3) : "";
        out.push_back(a);
    }
    if (junk != nullptr) *junk = bad;
    return out;
}

std::string checkAtLeastOnceInOrder(const std::vector<uint32_t>& recs, uint32_t total, size_t& duplicates) {
    // Signed and 64 bits wide, so that -1 can stand for nothing seen yet. Numbers 0, 1, 1, 2 with
    // total 3 pass with one duplicate; 0, 2 fails at position 1, as record 1 is still due.
    int64_t seen = -1;
    duplicates = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        const int64_t r = recs[i];
        if (r == seen + 1) {
            seen = r;
        } else if (r <= seen) {
            ++duplicates;
        } else {
            return "record " + std::to_string(r) + " arrived (position " + std::to_string(i) + ") before record " +
                   std::to_string(seen + 1);
        }
    }
    if (seen + 1 != int64_t(total))
        return "only records 0 to " + std::to_string(seen) + " arrived of " + std::to_string(total);
    return "";
}

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace ship_test
