/*
 * Turns the bytes of one kernel log record into a KmsgRecord, and uses sequence numbers to tell
 * records stored before a restart from new ones. A KmsgSequence starts from the state
 * readKmsgState fills and a boot id such as currentBootId returns; next() then judges one record's
 * seq at a time. writeKmsgState puts the last number on disk in the one-line format the reader
 * checks strictly.
 */
#include "kmsg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trelsyslogd {

namespace {

constexpr int kUserFacility = 1 << 3;
constexpr size_t kStateMax = 256;

// A decimal number of at most 20 digits that fits in 64 bits, up to the byte
// `stop`; p is left behind it.
bool decimal(const char*& p, const char* end, char stop, uint64_t& out) {
    out = 0;
    const char* start = p;
    while (p < end && *p >= '0' && *p <= '9') {
        const uint64_t d = uint64_t(*p - '0');
        // Tested before multiplying, so out cannot wrap: with 1844674407370955161 so far, a 5
        // still fits and gives UINT64_MAX, while a 6 is refused.
        if (out > (UINT64_MAX - d) / 10) return false;
        out = out * 10 + d;
        ++p;
    }
    return p > start && p < end && *p == stop;
}

}  // namespace

bool parseKmsgRecord(const char* data, size_t length, KmsgRecord& out) {
    out = KmsgRecord{};
    const char* p = data;
    const char* end = data + length;
    uint64_t pri = 0, seq = 0, micros = 0;
    if (!decimal(p, end, ',', pri)) return false;
    ++p;
    if (!decimal(p, end, ',', seq)) return false;
    ++p;
    if (!decimal(p, end, ',', micros)) return false;
    ++p;
    // FLAGS, then fields newer kernels may add, up to ';'.
    const char* fields = p;
    while (p < end && *p != ';' && *p != '\n') ++p;
    // A newline ends the search too, so a ';' in a continuation line cannot pass for the end of
    // the header.
    if (p == end || *p != ';') return false;
    out.continued = p > fields && fields[0] == 'c';
    ++p;
    // 191 is facility 23 with severity 7. Above it only the severity survives: 196 has low bits 4
    // and becomes 8 | 4 = 12.
    out.priority = pri > 191 ? int(kUserFacility | (pri & 7)) : int(pri);
    out.seq = seq;
    out.micros = micros;
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* textEnd = nl != nullptr ? nl : end;
    out.text.assign(p, size_t(textEnd - p));
    // Continuation lines: " KEY=VALUE" each.
    bool first = true;
    for (p = nl != nullptr ? nl + 1 : end; p < end;) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        if (e == nullptr) e = end;
        // Lines without the leading space, or with nothing after it, add nothing and open no
        // bracket.
        if (*p == ' ' && e - p > 1) {
            out.text += first ? " [" : " ";
            out.text.append(p + 1, size_t(e - p - 1));
            first = false;
        }
        p = e < end ? e + 1 : end;
    }
    if (!first) out.text += ']';
    return true;
}

std::string currentBootId() {
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    std::string id(buf, n > 0 ? size_t(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

bool readKmsgState(const std::string& path, KmsgState& out, std::string& why) {
    out = KmsgState{};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        why = std::strerror(errno);
        return false;
    }
    char buf[kStateMax];
    const ssize_t n = read(fd, buf, sizeof buf);
    // Saved because close may overwrite errno.
    const int e = errno;
    close(fd);
    if (n < 0) {
        why = std::strerror(e);
        return false;
    }
    // "BOOT-ID SEQ\n"
    const char* p = buf;
    const char* end = buf + n;
    const char* space = static_cast<const char*>(std::memchr(p, ' ', size_t(n)));
    uint64_t seq = 0;
    const char* q = space != nullptr ? space + 1 : end;
    // A full buffer may hide more bytes, so 255 is the longest file accepted. The newline must be
    // the very last byte, which refuses a number cut short; an empty file fails for want of a
    // space.
    if (n == ssize_t(sizeof buf) || space == nullptr || space == p || !decimal(q, end, '\n', seq) || q + 1 != end) {
        why = "not a state file of trelsyslogd (BOOT-ID SEQ)";
        return false;
    }
    out.bootId.assign(p, size_t(space - p));
    out.lastSeq = seq;
    return true;
}

bool writeKmsgState(const std::string& path, const KmsgState& state, std::string& why) {
    const std::string temp = path + ".new";
    const std::string text = state.bootId + " " + std::to_string(state.lastSeq) + "\n";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        why = temp + ": " + std::strerror(errno);
        return false;
    }
    // A short write counts as failure; until the rename, the old state file stays untouched.
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const int e = errno;
    if (close(fd) != 0 || !written) {
        why = temp + ": " + (written ? std::strerror(errno) : std::strerror(e));
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        why = path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// Sequence numbers start again at each boot, so the stored one counts only when the boot ids match
// and are not empty.
KmsgSequence::KmsgSequence(const KmsgState& state, const std::string& bootId)
    : have_(!state.bootId.empty() && state.bootId == bootId), last_(state.lastSeq) {}

KmsgStep KmsgSequence::next(uint64_t seq) {
    KmsgStep step;
    if (have_ && seq <= last_) return step;  // stored before the restart
    step.keep = true;
    // After 41, a 45 means 42 to 44 were lost: 45 - 41 - 1 = 3. The check above rules out seq <=
    // last_, so this cannot wrap.
    step.lost = have_ ? seq - last_ - 1 : seq;  // a boot's first record is 0
    have_ = true;
    last_ = seq;
    return step;
}

}  // namespace trelsyslogd
