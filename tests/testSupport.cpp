#include "testSupport.h"

#include "trelInternal.h"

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
