#include "testSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

ChildWriteLock::ChildWriteLock(const std::string& path, int holdMs) {
    int status[2], control[2];
    if (pipe2(status, O_CLOEXEC) != 0) return;
    if (pipe2(control, O_CLOEXEC) != 0) {
        close(status[0]);
        close(status[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(status[0]);
        close(control[1]);
        const int fd = open(path.c_str(), O_RDWR);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLKW, &fl) != 0) {
            (void)!write(status[1], "0", 1);
            _exit(1);
        }
        (void)!write(status[1], "1", 1);
        if (holdMs >= 0) {
            poll(nullptr, 0, holdMs);
        } else {
            char c;
            while (read(control[0], &c, 1) > 0) {
            }
        }
        // Said before unlocking, so the parent knows the lock was still held.
        (void)!write(status[1], "r", 1);
        fl.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &fl);
        _exit(0);
    }
    close(status[1]);
    close(control[0]);
    status_ = status[0];
    control_ = control[1];
    if (pid_ < 0) return;
    char c = 0;
    held_ = read(status_, &c, 1) == 1 && c == '1';
}

bool ChildWriteLock::releasing(int ms) {
    if (status_ < 0) return true;
    struct pollfd p {status_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c = 0;
    return read(status_, &c, 1) != 1 || c == 'r';
}

void ChildWriteLock::release() {
    if (control_ >= 0) close(control_);
    control_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (status_ >= 0) close(status_);
    status_ = -1;
    held_ = false;
}

ChildWriteLock::~ChildWriteLock() { release(); }

std::vector<FixtureLine> concat(std::initializer_list<std::vector<FixtureLine>> parts) {
    std::vector<FixtureLine> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string readAbs(TrelLog* log, uint32_t n, int* result) {
    char* out = nullptr;
    const int r = trel_read_abs_rec(log, n, &out);
    if (result) *result = r;
    std::string text = r == TREL_OK && out != nullptr ? out : "";
    std::free(out);
    return text;
}

int lockSeenElsewhere(const std::string& path) {
    const LockPeer peer(path);
    if (!peer.running()) return -1;
    switch (peer.seen()) {
        case '-': return F_UNLCK;
        case 'r': return F_RDLCK;
        case 'w': return F_WRLCK;
        default: return -1;
    }
}

}  // namespace trel_test
