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

bool bindable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The lowest port the kernel picks for outgoing connections.
int ephemeralLow() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    return in >> low >> high && low > 12000 ? low : 32768;
}

}  // namespace

int freePort() {
    static std::mutex mu;
    static std::set<int> given;
    static std::mt19937 rng(std::random_device{}() ^ unsigned(getpid()));
    std::lock_guard<std::mutex> g(mu);
    std::uniform_int_distribution<int> pick(10000, ephemeralLow() - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = pick(rng);
        if (given.count(port) == 0 && bindable(port)) {
            given.insert(port);
            return port;
        }
    }
    return -1;
}

bool waitForPort(int port, int ms, Process* server) {
    return waitUntil(ms, [port, server] {
        if (server != nullptr && !server->running()) return true;
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }) && (server == nullptr || server->running());
}

bool waitUntil(int ms, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Process::~Process() {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        wait(5000);
    }
}

bool Process::start(const std::vector<std::string>& argv, const std::string& logPath) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    status_ = -1;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed by its time-out leaves no server behind
        const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (in >= 0) dup2(in, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    return true;
}

bool Process::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

void Process::kill(int sig) {
    if (running()) ::kill(pid_, sig);
}

int Process::wait(int ms) {
    waitUntil(ms, [this] { return !running(); });
    return status_;
}

size_t countLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    size_t n = 0;
    char buf[1 << 16];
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
        a.log = line.substr(l + 6, r - l - 6);
        a.rec = uint32_t(std::strtoul(line.c_str() + r + 7, nullptr, 10));
        a.message = e + 3 <= line.size() ? line.substr(e + 3) : "";
        out.push_back(a);
    }
    if (junk != nullptr) *junk = bad;
    return out;
}

std::string checkAtLeastOnceInOrder(const std::vector<uint32_t>& recs, uint32_t total, size_t& duplicates) {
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
