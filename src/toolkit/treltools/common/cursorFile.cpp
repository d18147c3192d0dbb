/*
 * Keeps a reader's position between runs and decides where the next run goes on. loadCursor reads
 * a small text file and parses it strictly into a Cursor, and saveCursor writes one back by way of
 * a temporary file. cursorAt builds the Cursor from the open log, hashing the texts of the oldest
 * record and of the one before next. On the next run resumeFrom holds those numbers and hashes
 * against the log, and answers with the record to start at and the identity to use.
 */
#include "cursorFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logEnds.h"
#include "treltoolsCommon.h"

namespace treltools {

namespace {

constexpr size_t kCursorMaxBytes = 4096;  // a cursor file is a few short lines
const char kCursorMagic[] = "trel-cursor 1\n";

// Lower-case digits only, 1 to 32 of them; hex16 writes its identities and hashes in this form.
bool isHexToken(const std::string& s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Exactly 16 checked digits fill 64 bits, so strtoull can neither overflow nor meet a sign, a
// space or a prefix.
bool parseHash(const std::string& s, uint64_t& out) {
    if (s.size() != 16 || !isHexToken(s)) return false;
    out = std::strtoull(s.c_str(), nullptr, 16);
    return true;
}

// "N" or "N HASH".
bool parseNumbered(const std::string& value, uint32_t& n, bool& haveHash, uint64_t& hash) {
    const size_t sp = value.find(' ');
    haveHash = sp != std::string::npos;
    // Without a space sp is npos, and substr(0, npos) is the whole value.
    return treltools::parseU32(value.substr(0, sp).c_str(), n) && (!haveHash || parseHash(value.substr(sp + 1), hash));
}

// The file is either one decimal number, the last record printed (the old
// form), or the magic line and "key value" lines. Anything else is refused.
bool parseCursor(std::string text, Cursor& c) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    uint32_t last = 0;
    if (text.find('\n') == std::string::npos && treltools::parseU32(text.c_str(), last)) {
        c = Cursor{};
        // Unsigned, so it wraps with the record numbers: a last of 4294967295 gives next 0. The
        // log stays empty, which resumeFrom takes for the log at hand.
        c.next = last + 1;
        return true;
    }
    if (text.compare(0, sizeof kCursorMagic - 1, kCursorMagic) != 0) return false;
    // The trimming above took the last newline; with it back, find below succeeds for each line
    // and nl is never npos.
    text += '\n';
    bool haveNext = false;
    for (size_t at = sizeof kCursorMagic - 1, nl; at < text.size(); at = nl + 1) {
        nl = text.find('\n', at);
        const std::string line = text.substr(at, nl - at);
        const size_t sp = line.find(' ');
        if (sp == std::string::npos) return false;
        const std::string key = line.substr(0, sp), value = line.substr(sp + 1);
        bool lastHashed = false;
        // Each key is taken once: a repeated key, an unknown one or a bad value falls through to
        // the refusal at the end. By then c may be partly filled, so it is of use only after true.
        if (key == "log" && c.log.empty() && isHexToken(value)) {
            c.log = value;
        } else if (key == "file" && c.file.empty() && isHexToken(value)) {
            c.file = value;
        } else if (key == "next" && !haveNext && treltools::parseU32(value.c_str(), c.next)) {
            haveNext = true;
        } else if (key == "oldest" && !c.haveOldest && parseNumbered(value, c.oldest, c.haveOldestHash, c.oldestHash)) {
            c.haveOldest = true;
        } else if (key == "last" && !c.haveLast && parseNumbered(value, c.last, lastHashed, c.lastHash) && lastHashed) {
            c.haveLast = true;
        } else {
            return false;
        }
    }
    return haveNext && !c.log.empty();
}

std::string hex16(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull, kFnvPrime = 0x100000001b3ull;

// FNV-1a: xor first, then multiply. The hashes are stored in cursor files, so another order or
// constant would make unchanged records look changed.
uint64_t mix(uint64_t h, std::string_view bytes) {
    for (unsigned char b : bytes) {
        h ^= b;
        h *= kFnvPrime;
    }
    return h;
}

// Low byte first by shifting, so the result does not depend on the machine's byte order.
uint64_t mix(uint64_t h, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        h ^= (v >> (8 * i)) & 0xff;
        h *= kFnvPrime;
    }
    return h;
}

// The hash of record rec's text; false when it cannot be read now.
bool recordHash(TrelLog* log, uint32_t rec, uint64_t& hash) {
    TrelCursor* at = trel_cursor_create(log, rec);
    if (at == nullptr) return false;
    uint32_t got = 0;
    const char* text = nullptr;
    size_t length = 0;
    const bool ok = retryLocked([&] { return trel_cursor_next(at, &got, &text, &length); }) == TREL_OK && got == rec;
    if (ok) hash = textHash(std::string_view(text, length));
    trel_cursor_destroy(at);
    return ok;
}

}  // namespace

int loadCursor(const char* file, Cursor& c, std::string& why) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test then refuses
    // it.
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
    // Stops once the text passes the limit, so at most 4096 + 1024 bytes are held however large
    // the file is.
    while (regular && text.size() <= kCursorMaxBytes && (n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, size_t(n));
    }
    // close may change errno, so the read's error is kept first.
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
bool saveCursor(const char* file, const Cursor& c, std::string& why, bool sync) {
    std::string text = std::string(kCursorMagic) + "log " + c.log + "\n";
    if (!c.file.empty() && c.file != c.log) text += "file " + c.file + "\n";
    text += "next " + std::to_string(c.next) + "\n";
    if (c.haveOldest)
        text += "oldest " + std::to_string(c.oldest) + (c.haveOldestHash ? " " + hex16(c.oldestHash) : "") + "\n";
    if (c.haveLast) text += "last " + std::to_string(c.last) + " " + hex16(c.lastHash) + "\n";
    // In the cursor's own directory, as rename cannot cross file systems.
    std::string tmp = std::string(file) + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    // The mode of the cursor it replaces, or what a new file would get.
    struct stat st;
    mode_t mode = 0;
    if (stat(file, &st) == 0) {
        // mkostemp creates the file with mode 0600, hence the fchmod below; the mask drops execute
        // and set-id bits.
        mode = st.st_mode & 0666;
    } else {
        // umask can be read only by setting it, so the old value is put straight back. A umask of
        // 022 gives 0644.
        mode = umask(0);
        umask(mode);
        mode = 0666 & ~mode;
    }
    bool ok = fd >= 0 && fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) ok = (!sync || fsync(fd) == 0) & (close(fd) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), file) == 0) return true;
    why = std::strerror(errno);
    if (fd >= 0) unlink(tmp.c_str());
    return false;
}

uint64_t textHash(std::string_view text) { return mix(kFnvBasis, text); }

Cursor cursorAt(TrelLog* log, const std::string& logId, const std::string& fileId, uint32_t next) {
    Cursor c;
    c.log = logId;
    c.file = fileId == logId ? std::string() : fileId;
    c.next = next;
    // A writer may overwrite the oldest between the two reads: take the next one.
    for (int tries = 0; tries < 3; ++tries) {
        const Ends e = logEnds(log);
        if (e.result != TREL_OK || e.empty) break;
        c.haveOldest = true;
        c.oldest = e.oldest;
        if ((c.haveOldestHash = recordHash(log, e.oldest, c.oldestHash))) break;
    }
    // For next 0 this asks for record 4294967295; where that cannot be read, the cursor goes
    // without a last record.
    c.haveLast = recordHash(log, next - 1, c.lastHash);
    if (c.haveLast) c.last = next - 1;
    return c;
}

std::string newIdentity(TrelLog* log, const std::string& fileId) {
    uint64_t h = mix(kFnvBasis, fileId);
    const Ends e = logEnds(log);
    uint64_t oldestHash = 0;
    if (e.result == TREL_OK && !e.empty && recordHash(log, e.oldest, oldestHash)) h = mix(mix(h, e.oldest), oldestHash);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Time and pid set apart two re-creations whose file identity and oldest record are the same.
    h = mix(mix(mix(h, uint64_t(now.tv_sec)), uint64_t(now.tv_nsec)), uint64_t(getpid()));
    return hex16(h);
}

Resume resumeFrom(TrelLog* log, const std::string& fileId, const Cursor& c) {
    Resume out;
    const Ends e = logEnds(log);
    if ((out.result = e.result) != TREL_OK) return out;
    out.empty = e.empty;
    out.newest = e.newest;
    // A cursor of the one-number form names no log: it is taken as this one's.
    const bool sameFile = c.log.empty() || c.fileIdentity() == fileId;
    // Only a text that can be read and differs counts as changed. A record overwritten since, or
    // unreadable now, proves nothing.
    const auto textChanged = [&](uint32_t rec, uint64_t hash) {
        uint64_t now = 0;
        return e.holds(rec) && recordHash(log, rec, now) && now != hash;
    };
    // Overwriting only moves the oldest record forward. A cursor that saw 50 as the oldest,
    // against a log now starting at 0, therefore means a new log, as does an empty log where there
    // was a record.
    const bool recreated = !sameFile || (c.haveOldest && (e.empty || recordAfter(c.oldest, e.oldest))) ||
                           (c.haveOldestHash && textChanged(c.oldest, c.oldestHash)) ||
                           (c.haveLast && textChanged(c.last, c.lastHash));
    if (recreated) {
        out.kind = Resume::kRecreated;
        out.next = e.empty ? 0 : e.oldest;
        // Another file brings its own identity; the same file needs a fresh one, or new records
        // would pass for the old log's.
        out.logId = sameFile ? newIdentity(log, fileId) : fileId;
        return out;
    }
    out.logId = c.log.empty() ? fileId : c.log;
    out.next = c.next;
    // With newest 29 the end is 30. A next of 35 is 5 ahead and is pulled back to 30; a next of 20
    // gives 4294967286, more than 2^31, so it lies behind and stays as it is.
    const uint32_t end = e.empty ? 0 : e.newest + 1;
    // Half the numbers lie ahead of the end, the other half behind: exactly
    // 2^31 away is ahead, as nothing that far behind can be read.
    if (const uint32_t ahead = c.next - end; ahead != 0 && ahead <= 0x80000000u) {
        out.kind = Resume::kAhead;
        out.next = end;
    }
    return out;
}

}  // namespace treltools
