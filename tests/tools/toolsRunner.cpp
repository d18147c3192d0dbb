#include "toolsRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trel_tools_test {

namespace {

long long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

[[noreturn]] void execChild(const std::vector<std::string>& argv, int in, int out, int err, bool unprivileged,
                            const std::vector<std::string>& env = {}, const std::vector<int>& closed = {},
                            const std::string& outFile = {}) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    if (!outFile.empty() && (out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)) < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : closed) close(fd);
    if (unprivileged && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Appends what is there to read; false at end of file.
bool drain(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

Result run(const std::vector<std::string>& argv, const RunOptions& options) {
    Result result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) execChild(argv, in[0], out[1], err[1], options.unprivileged, options.env, options.closed,
                                 options.outFile);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    for (int fd : {in[1], out[0], err[0]}) fcntl(fd, F_SETFL, O_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);

    size_t written = 0;
    int inFd = in[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    bool outOpen = true, errOpen = true;
    const long long deadline = nowMs() + options.timeoutMs;
    while (outOpen || errOpen) {
        const long long left = deadline - nowMs();
        if (left <= 0) break;
        struct pollfd p[3] = {{out[0], short(outOpen ? POLLIN : 0), 0},
                              {err[0], short(errOpen ? POLLIN : 0), 0},
                              {inFd, POLLOUT, 0}};
        if (poll(p, inFd >= 0 ? 3 : 2, int(left)) < 0 && errno != EINTR) break;
        if (p[0].revents) outOpen = drain(out[0], result.out);
        if (p[1].revents) errOpen = drain(err[0], result.err);
        if (inFd >= 0 && p[2].revents) {
            const ssize_t n = write(inFd, options.input.data() + written, options.input.size() - written);
            if (n > 0) written += size_t(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
            if (written == options.input.size()) {
                close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    close(out[0]);
    close(err[0]);
    int status = 0;
    const long long deadlineExit = deadline;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (nowMs() >= deadlineExit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.status = -1;
            return result;
        }
        poll(nullptr, 0, 5);
    }
    result.status = decode(status);
    return result;
}

Background::Background(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) execChild(argv, devNull, out[1], err[1], false);
    close(devNull);
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Background::~Background() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Background::pump(int ms) {
    struct pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(p, 2, ms) > 0) {
        if (p[0].revents) drain(outFd_, out_);
        if (p[1].revents) drain(errFd_, err_);
    }
}

bool Background::waitFor(const std::string& text, int ms, bool inOut) {
    const long long deadline = nowMs() + ms;
    for (;;) {
        if ((inOut ? out_ : err_).find(text) != std::string::npos) return true;
        const long long left = deadline - nowMs();
        if (left <= 0) return false;
        pump(int(left < 50 ? left : 50));
    }
}

bool Background::waitForOut(const std::string& text, int ms) { return waitFor(text, ms, true); }
bool Background::waitForErr(const std::string& text, int ms) { return waitFor(text, ms, false); }

void Background::signal(int sig) {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int Background::stop(int sig, int ms) {
    if (pid_ <= 0 || reaped_) return -1;
    kill(pid_, sig);
    const long long deadline = nowMs() + ms;
    int status = 0;
    for (;;) {
        pump(10);
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (nowMs() >= deadline) return -1;
    }
    reaped_ = true;
    // What the child wrote before it ended is still in the pipes.
    drain(outFd_, out_);
    drain(errFd_, err_);
    return decode(status);
}

bool makeLog(const std::string& path, unsigned lines, unsigned width) {
    return run({kCreate, "--lines", std::to_string(lines), "--width", std::to_string(width), path}).status == 0;
}

std::string numbered(unsigned first, unsigned count, const std::string& prefix) {
    std::string s;
    for (unsigned n = first; n < first + count; ++n) s += prefix + std::to_string(n) + "\n";
    return s;
}

bool appendNumbered(const std::string& path, unsigned first, unsigned count, const std::string& prefix) {
    RunOptions o;
    o.input = numbered(first, count, prefix);
    return run({kWrite, path}, o).status == 0;
}

}  // namespace trel_tools_test
