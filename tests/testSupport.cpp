#include "testSupport.h"

#include "trelInternal.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace trel_test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/trel-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

namespace {

void putBE(std::string& s, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*x", digits, v);
    return buf;
}

FixtureLine lastLine(uint32_t rec, const std::string& data) {
    FixtureLine l;
    l.empty = false;
    l.rec = rec;
    l.length = uint16_t(data.size() + 1);
    l.data = data;
    return l;
}

NulRecords nulRecords(uint32_t seed, uint32_t count) {
    std::mt19937 rng(seed);
    NulRecords r;
    for (uint32_t n = 1; n <= count; ++n) {
        std::string data(1 + rng() % 14, 'a');
        for (char& c : data) c = char('a' + rng() % 26);
        const unsigned pick = rng() % 4;
        if (pick == 0) data[rng() % data.size()] = '\0';
        if (pick == 1) data[0] = '\0';
        const size_t nul = data.find('\0');
        r.printed.push_back(nul == std::string::npos ? data + "\n" : data.substr(0, nul));
        r.lines.push_back(lastLine(n, data));
    }
    return r;
}

FixtureLine contLine(uint32_t rec, uint16_t remainingPlusOne, const std::string& data) {
    FixtureLine l;
    l.empty = false;
    l.rec = rec;
    l.length = remainingPlusOne;
    l.data = data;
    l.continued = true;
    return l;
}

FixtureLine emptyLine() { return FixtureLine{}; }

std::string textLog(uint16_t L, const std::vector<FixtureLine>& lines, uint32_t createTime,
                    uint32_t extraTail) {
    const uint32_t size = 85 + uint32_t(lines.size()) * L + extraTail;
    std::string out = "#!trel " + hex(size, 8) + " " + hex(L, 4) + " " + hex(createTime, 8) + " ";
    out += "\nCircular Log File trel test fixture    - DO NOT EDIT \n";
    if (out.size() != 85) throw std::logic_error("text header is not 85 bytes");
    for (const FixtureLine& l : lines) {
        std::string line;
        if (l.empty) {
            line = "[              ]" + std::string(L - 17, '.') + "\n";
        } else {
            line = "[" + hex(l.rec, 8) + " " + hex(l.length, 4) + " ]";
            line += l.data;
            if (l.continued) {
                line.resize(L - 3, '.');
                line += " \\\n";
            } else {
                line.resize(L - 1, '.');
                line += "\n";
            }
        }
        line.resize(L);
        out += line;
    }
    out += std::string(extraTail, '\n');
    return out;
}

std::string binaryLog(uint16_t L, const std::vector<FixtureLine>& lines, uint32_t extraTail) {
    const uint32_t size = 12 + uint32_t(lines.size()) * L + extraTail;
    std::string out;
    putBE(out, 0x18675309u, 4);
    putBE(out, size, 4);
    putBE(out, L, 2);
    putBE(out, 0, 2);
    for (const FixtureLine& l : lines) {
        std::string line;
        if (!l.empty) {
            putBE(line, l.rec, 4);
            putBE(line, l.length, 2);
            putBE(line, 0, 2);
            line += l.data;
            if (l.continued) {
                line.resize(L - 3, '\0');
                line += " \\\n";
            } else {
                line += "\n";
            }
        }
        line.resize(L, '\0');
        out += line;
    }
    out += std::string(extraTail, '\0');
    return out;
}

}  // namespace trel_test

// Helpers for the opening, searching, reading and dump tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

namespace trel_test {

std::string variantLog(bool text, uint16_t dataBytes, const std::vector<FixtureLine>& lines) {
    return text ? textLog(uint16_t(dataBytes + 17), lines) : binaryLog(uint16_t(dataBytes + 9), lines);
}

std::vector<FixtureLine> recordLines(uint32_t rec, const std::string& data, int dataBytes) {
    std::vector<FixtureLine> out;
    size_t at = 0;
    while (data.size() - at > size_t(dataBytes)) {
        out.push_back(contLine(rec, uint16_t(data.size() - at + 1), data.substr(at, dataBytes - 2)));
        at += dataBytes - 2;
    }
    out.push_back(lastLine(rec, data.substr(at)));
    return out;
}

LockPeer::LockPeer(const std::string& path) {
    int toChild[2], toParent[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return;
    if (pipe2(toParent, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(toChild[1]);
        close(toParent[0]);
        serve(path, toChild[0], toParent[1]);
        _exit(0);
    }
    close(toChild[0]);
    close(toParent[1]);
    out_ = toChild[1];
    in_ = toParent[0];
    if (pid_ < 0) {
        close(out_);
        out_ = -1;
    }
}

LockPeer::~LockPeer() {
    if (out_ >= 0) close(out_);  // end of commands: the child exits
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (in_ >= 0) close(in_);  // only now, so a late 'x' finds the pipe open
}

char LockPeer::ask(char command, const void* arg, size_t argBytes) {
    if (!running()) return '?';
    if (noticeDue_ && !releasing(-1)) return '?';
    std::string message(1, command);
    message.append(static_cast<const char*>(arg), argBytes);
    char reply = '?';
    if (write(out_, message.data(), message.size()) != ssize_t(message.size()) || read(in_, &reply, 1) != 1)
        return '?';
    if (command == 'd' && reply == 'y') noticeDue_ = true;
    return reply;
}

bool LockPeer::releasing(int ms) {
    if (!noticeDue_) return false;
    struct pollfd p {in_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c = 0;
    noticeDue_ = false;
    return read(in_, &c, 1) == 1 && c == 'x';
}

void LockPeer::serve(const std::string& path, int in, int out) {
    const int fd = open(path.c_str(), O_RDWR);
    char command;
    while (read(in, &command, 1) == 1) {
        char reply = 'y';
        struct flock fl {};
        fl.l_whence = SEEK_SET;
        switch (command) {
            case 'r':
            case 'w':
                fl.l_type = command == 'w' ? F_WRLCK : F_RDLCK;
                reply = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
                break;
            case 'u':
                fl.l_type = F_UNLCK;
                fcntl(fd, F_SETLK, &fl);
                break;
            case 'd': {
                int ms = 0;
                if (read(in, &ms, sizeof ms) != sizeof ms || write(out, &reply, 1) != 1) return;
                poll(nullptr, 0, ms);
                // Said before unlocking, so the parent knows the lock was still held.
                reply = 'x';
                if (write(out, &reply, 1) != 1) return;
                fl.l_type = F_UNLCK;
                fcntl(fd, F_SETLK, &fl);
                continue;
            }
            case 'R':
            case 'W':
                fl.l_type = command == 'W' ? F_WRLCK : F_RDLCK;
                if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0)
                    reply = '?';
                else
                    reply = fl.l_type == F_UNLCK ? '-' : fl.l_type == F_WRLCK ? 'w' : 'r';
                break;
            default:
                reply = '?';
        }
        if (write(out, &reply, 1) != 1) break;
    }
}

std::vector<FixtureLine> concat(std::initializer_list<std::vector<FixtureLine>> parts) {
    std::vector<FixtureLine> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Read readWith(ReadFn read, TrelLog* log, uint32_t n) {
    char* const untouched = reinterpret_cast<char*>(0x1);
    char* out = untouched;
    Read r;
    r.result = read(log, n, &out);
    r.outNull = out == nullptr;
    if (out != nullptr && out != untouched) {
        if (r.result == TREL_OK) r.text = out;
        std::free(out);
    }
    return r;
}

std::string readAbs(TrelLog* log, uint32_t n, int* result) {
    Read r = readWith(trel_read_abs_rec, log, n);
    if (result) *result = r.result;
    return std::move(r.text);
}

Ends endsOf(const TrelLog* log) {
    return {log->iEmpty, log->iRecBase, log->iFirstRec, log->iFirstLine, log->iLastLine, log->iLockDepth};
}

std::ostream& operator<<(std::ostream& os, const Ends& e) {
    return os << "{empty " << e.empty << ", base " << e.recBase << ", first rec " << e.firstRec << ", lines "
              << e.firstLine << ".." << e.lastLine << ", lock depth " << e.lockDepth << "}";
}

int lockSeenElsewhere(const std::string& path) {
    LockPeer peer(path);
    if (!peer.running()) return -1;
    switch (peer.seen()) {
        case '-': return F_UNLCK;
        case 'r': return F_RDLCK;
        case 'w': return F_WRLCK;
        default: return -1;
    }
}

}  // namespace trel_test

// Running programs.
#include <grp.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>

namespace trel_test {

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

void addOption(const char* name, const char* option) {
    const char* now = std::getenv(name);
    const std::string value = now && *now ? std::string(now) + ":" + option : option;
    setenv(name, value.c_str(), 1);
}

[[noreturn]] void execChild(const std::vector<std::string>& argv, int in, int out, int err,
                            const RunOptions& options) {
    addOption("ASAN_OPTIONS", "exitcode=86");
    addOption("UBSAN_OPTIONS", "exitcode=87");
    for (const std::string& e : options.env) putenv(const_cast<char*>(e.c_str()));
    if (!options.outFile.empty() && (out = open(options.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)) < 0)
        _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd : options.closed) close(fd);
    if (options.unprivileged && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(options.program.empty() ? args[0] : options.program.c_str(), args.data());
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
    if (pid == 0) execChild(argv, in[0], out[1], err[1], options);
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
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (nowMs() >= deadline) {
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
    if (pid_ == 0) execChild(argv, devNull, out[1], err[1], RunOptions{});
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

bool Background::pump(int ms) {
    struct pollfd p[2];
    nfds_t n = 0;
    if (outFd_ >= 0) p[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) p[n++] = {errFd_, POLLIN, 0};
    if (n == 0) {
        poll(nullptr, 0, ms);
        return false;
    }
    if (poll(p, n, ms) <= 0) return true;
    // One read each, so a child that writes without pause still meets a full
    // pipe between two pumps.
    for (nfds_t i = 0; i < n; ++i) {
        if (!p[i].revents) continue;
        int& fd = p[i].fd == outFd_ ? outFd_ : errFd_;
        char buf[65536];
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
            (&fd == &outFd_ ? out_ : err_).append(buf, size_t(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(fd);
            fd = -1;
        }
    }
    return outFd_ >= 0 || errFd_ >= 0;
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

int Background::wait(int ms) {
    if (pid_ <= 0 || reaped_) return -1;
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
    if (outFd_ >= 0) drain(outFd_, out_);
    if (errFd_ >= 0) drain(errFd_, err_);
    return decode(status);
}

int Background::stop(int sig, int ms) {
    signal(sig);
    return wait(ms);
}

Process::~Process() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait(5000);
    }
}

bool Process::start(const std::vector<std::string>& argv, const std::string& logPath) {
    return spawn(argv, logPath, logPath, O_APPEND);
}

bool Process::start(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath) {
    return spawn(argv, outPath, errPath, O_TRUNC);
}

bool Process::spawn(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
                    int flags) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    status_ = -1;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | flags, 0644);
        const int err = errPath == outPath ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | flags, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        dup2(in, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    return true;
}

bool Process::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = decode(st);
        return false;
    }
    return true;
}

void Process::kill(int sig) {
    if (running()) ::kill(pid_, sig);
}

int Process::wait(int ms) {
    const long long deadline = nowMs() + ms;
    while (running() && nowMs() < deadline) poll(nullptr, 0, 2);
    return running() ? -1 : status_;
}

}  // namespace trel_test

#include <sched.h>
#include <sys/mount.h>

#include <cstring>

namespace trel_test {

SmallFs::SmallFs(size_t bytes) {
    if (unshare(CLONE_NEWNS) != 0) {
        why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return;
    }
    // Mounts made here must not reach the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("making / private: ") + std::strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("trel-test", dir_.dir().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallFs::~SmallFs() {
    if (mounted_) umount2(dir_.dir().c_str(), MNT_DETACH);
}

bool SmallFs::fill() {
    const int fd = open(path(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    ssize_t n;
    while ((n = write(fd, block.data(), block.size())) > 0) {
    }
    const bool full = n < 0 && errno == ENOSPC;
    close(fd);
    return full;
}

void SmallFs::release() { unlink(path(".filler").c_str()); }

bool writeSparseBinaryLog(const std::string& path, uint16_t L, uint32_t lines, size_t allocated) {
    std::vector<FixtureLine> empty(lines);
    std::string bytes = binaryLog(L, empty);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, bytes.data(), allocated) == ssize_t(allocated) && ftruncate(fd, off_t(bytes.size())) == 0;
    close(fd);
    return ok;
}

}  // namespace trel_test
