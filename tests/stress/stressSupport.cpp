/*
 * Makes records that can be checked from their own text, and checks what comes back from a log. A
 * record's bytes follow entirely from its writer and sequence number, so identify() reads those
 * two from a text, builds the record again and compares. The identities then go to DumpOrder,
 * which checks one dump, and to Observations, which ties record numbers to records across many
 * dumps and processes. Snapshots are taken under one read lock, so their range can't move while it
 * is read. The remaining helpers run treldump and carry a child's outcome back to its parent.
 */
#include "stressSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "testSupport.h"
#include "trelInternal.h"

namespace trel_stress {

namespace {

constexpr size_t kIdWidth = 9;       // "WW-SSSSSS"
constexpr size_t kTrailer = 18;      // "WW-SSSSSS:CCCCCCCC"
// Two ids, three colons and eight checksum digits: 18 + 3 + 8 = 29 bytes around the payload.
constexpr size_t kFixed = 2 * kIdWidth + 3 + 8;

uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

uint32_t fnv1a(const char* p, size_t n) {
    uint32_t h = 2166136261u;
    // The cast keeps a byte above 127 from being sign-extended before the xor. The product wraps
    // at 32 bits, as the hash expects.
    for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(p[i])) * 16777619u;
    return h;
}

// Takes lower case only, which is what the %x formats in recordText() write.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The caller must make sure that `at + width` lies within the text. `value` is set only when every
// digit is valid: "2a" gives 2 * 16 + 10 = 42.
bool parseHex(const std::string& t, size_t at, size_t width, uint32_t* value) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) {
        const int d = hexDigit(t[at + i]);
        if (d < 0) return false;
        v = v * 16 + uint32_t(d);
    }
    *value = v;
    return true;
}

bool parseId(const std::string& t, size_t at, uint32_t* writer, uint32_t* seq) {
    return at + kIdWidth <= t.size() && t[at + 2] == '-' && parseHex(t, at, 2, writer) &&
           parseHex(t, at + 3, 6, seq);
}

std::string shown(const std::string& t) {
    return "\"" + (t.size() > 120 ? t.substr(0, 120) + "..." : t) + "\"";
}

}  // namespace

// The first line holds D bytes and each further one D - 2, so D must be above 2. The division
// rounds up: with D = 80, 158 bytes take 1 + (78 + 77) / 78 = 2 lines and 159 take 3. An empty
// record still takes one line.
uint32_t linesFor(size_t bytes, int D) {
    if (bytes <= size_t(D)) return 1;
    return uint32_t(1 + (bytes - size_t(D) + size_t(D - 2) - 1) / size_t(D - 2));
}

// Keep writer below 256 and seq below 16777216. The id is masked to its width while the seed uses
// the full values, so identify() could not rebuild a record with larger ones.
std::string recordText(uint32_t writer, uint32_t seq) {
    // Fill bytes, continuation marks and brackets in the payload make sure
    // the reader never takes data for layout.
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .\\[]:-";
    uint64_t state = splitmix(uint64_t(writer) << 32 | seq);
    size_t payload = size_t(state % 171);  // 29 to 199 bytes: one to five lines
    // The last line keeps the whole trailer, so a surviving tail names its record.
    const size_t D = kChars;
    // Finds how many bytes land on the last line. With D = 50, a record of 105 bytes leaves 105 -
    // 48 - 48 = 9, too few for the trailer, so the payload grows by 9 and the last line holds
    // exactly 18. A record that fits on one line has no tail and stays as it is.
    size_t rest = kFixed + payload;
    while (rest > D) rest -= D - 2;
    if (kFixed + payload > D && rest < kTrailer) payload += kTrailer - rest;

    char id[16];
    std::snprintf(id, sizeof id, "%02x-%06x", writer & 0xff, seq & 0xffffff);
    std::string text = id;
    text += ':';
    for (size_t i = 0; i < payload; ++i) {
        state = splitmix(state);
        // Less one, so that the string's closing zero byte is never picked.
        text += kAlphabet[state % (sizeof kAlphabet - 1)];
    }
    text += ':';
    text += id;
    text += ':';
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", fnv1a(text.data(), text.size()));
    return text + crc;
}

// Tries the start of the text first, then its end. Whatever id is found only selects which record
// to rebuild; the comparison decides, so id-like bytes inside a payload can't pass for a record.
// `id` is set only on success, `why` only on failure.
bool identify(const std::string& t, bool allowTail, bool allowPrefix, Ident* id, std::string* why) {
    uint32_t w, s;
    if (t.size() > kIdWidth && parseId(t, 0, &w, &s) && t[kIdWidth] == ':') {
        const std::string expected = recordText(w, s);
        if (t == expected) {
            *id = {w, s, Kind::Whole};
            return true;
        }
        if (allowPrefix && t.size() < expected.size() && expected.compare(0, t.size(), t) == 0) {
            *id = {w, s, Kind::Prefix};
            return true;
        }
    }
    // A tail has lost its leading id, so the copy in the trailer names the record. The colon
    // tested is the one before the eight checksum digits.
    if (allowTail && t.size() >= kTrailer && parseId(t, t.size() - kTrailer, &w, &s) &&
        t[t.size() - 9] == ':') {
        const std::string expected = recordText(w, s);
        if (t.size() < expected.size() && expected.compare(expected.size() - t.size(), t.size(), t) == 0) {
            *id = {w, s, Kind::Tail};
            return true;
        }
    }
    *why = "not a record that was written" + std::string(allowTail ? " (nor its tail)" : "") + ": " +
           shown(t);
    return false;
}

// A writer's first record in a dump may have any number, as earlier ones may be overwritten. After
// that each must be exactly one higher: 7, 8, 10 fails at 10.
bool DumpOrder::add(const Ident& id, std::string* why) {
    auto it = last_.find(id.writer);
    if (it != last_.end() && id.seq != it->second + 1) {
        *why = "writer " + std::to_string(id.writer) + ": record " + std::to_string(id.seq) + " follows " +
               std::to_string(it->second) + " in one dump";
        return false;
    }
    last_[id.writer] = id.seq;
    return true;
}

// Checks both directions: a number must keep its record, and a record its number. Seeing the same
// pair again is fine. The key holds the writer in its upper 32 bits and the sequence number in the
// lower. After a false result the first map may already contain the new pair, so the set should
// not be used further.
bool Observations::add(uint32_t abs, const Ident& id, std::string* why) {
    const uint64_t k = key(id);
    auto [a, newAbs] = byAbs_.emplace(abs, k);
    if (!newAbs && a->second != k) {
        *why = "record number " + std::to_string(abs) + " held writer " + std::to_string(a->second >> 32) +
               " seq " + std::to_string(uint32_t(a->second)) + ", later writer " + std::to_string(id.writer) +
               " seq " + std::to_string(id.seq);
        return false;
    }
    auto [r, newRec] = byRecord_.emplace(k, abs);
    if (!newRec && r->second != abs) {
        *why = "writer " + std::to_string(id.writer) + " seq " + std::to_string(id.seq) + " seen as record " +
               std::to_string(r->second) + " and as record " + std::to_string(abs);
        return false;
    }
    return true;
}

bool Observations::merge(const Observations& other, std::string* why) {
    // Passing the pairs through add() rebuilds the reverse map and finds conflicts. The stored key
    // says nothing about whole or tail, so Kind::Whole merely fills the field.
    for (const auto& [abs, k] : other.byAbs_)
        if (!add(abs, Ident{uint32_t(k >> 32), uint32_t(k), Kind::Whole}, why)) return false;
    return true;
}

// Observations are samples, so gaps are allowed and numbers need only rise: seq 4 at record 20 and
// seq 9 at record 50 pass, but seq 7 at record 60 would then fail.
bool Observations::checkWriterOrder(std::string* why) const {
    std::vector<std::pair<uint32_t, uint64_t>> seen(byAbs_.begin(), byAbs_.end());
    std::sort(seen.begin(), seen.end());
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> last;  // writer -> (abs, seq)
    for (const auto& [abs, k] : seen) {
        const uint32_t w = uint32_t(k >> 32), s = uint32_t(k);
        auto it = last.find(w);
        if (it != last.end() && s <= it->second.second) {
            *why = "writer " + std::to_string(w) + ": seq " + std::to_string(s) + " at record " +
                   std::to_string(abs) + " after seq " + std::to_string(it->second.second) + " at record " +
                   std::to_string(it->second.first);
            return false;
        }
        last[w] = {abs, s};
    }
    return true;
}

// Writes bare pairs of 4 and 8 bytes in the machine's own byte order; load() must read them with
// the same sizes and order.
bool Observations::save(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    for (const auto& [abs, k] : byAbs_) {
        out.write(reinterpret_cast<const char*>(&abs), sizeof abs);
        out.write(reinterpret_cast<const char*>(&k), sizeof k);
    }
    return bool(out);
}

bool Observations::load(const std::string& path, std::string* why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "no observations in " + path;
        return false;
    }
    uint32_t abs;
    uint64_t k;
    while (in.read(reinterpret_cast<char*>(&abs), sizeof abs) && in.read(reinterpret_cast<char*>(&k), sizeof k))
        if (!add(abs, Ident{uint32_t(k >> 32), uint32_t(k), Kind::Whole}, why)) return false;
    return true;
}

// Returns TREL_ERR_LOCK with `why` untouched when the lock is busy, which callers may take as a
// cue to retry. The mutex is taken before the file lock and released after it.
int takeSnapshot(TrelLog* log, Snapshot* snap, std::string* why) {
    *snap = Snapshot{};
    trelSafeMutexLock();
    int result = trelSafeFileLock(log, TREL_LOCK_READ);
    if (result != TREL_OK) {
        trelSafeMutexUnlock();
        return result;
    }
    uint32_t F = 0, Z = 0;
    const int rf = trel_first_abs_rec(log, &F);
    const int rl = rf == TREL_OK ? trel_last_abs_rec(log, &Z) : rf;
    if (rf == TREL_NO_LINES && rl == TREL_NO_LINES) {
        snap->empty = true;
    } else if (rf != TREL_OK || rl != TREL_OK) {
        *why = "ends not found: " + std::to_string(rf) + "/" + std::to_string(rl);
        result = rf != TREL_OK ? rf : rl;
    } else {
        snap->empty = false;
        snap->first = F;
        snap->last = Z;
        // The loop ends on n == Z after the record is stored, so the last one is included, even if
        // it is the highest number 32 bits can hold.
        for (uint32_t n = F;; ++n) {
            char* text = nullptr;
            const int r = trel_read_abs_rec(log, n, &text);
            if (r != TREL_OK) {
                *why = "record " + std::to_string(n) + " of " + std::to_string(F) + ".." + std::to_string(Z) +
                       ": result " + std::to_string(r);
                // Callers retry on TREL_ERR_LOCK, so passing it on from here could hide a real
                // failure in an endless loop.
                result = r == TREL_ERR_LOCK ? TREL_ERR_SYSTEM : r;  // the lock is held: never busy here
                break;
            }
            std::string t(text);
            std::free(text);
            if (t.empty() || t.back() != '\n' || t.find('\n') != t.size() - 1) {
                *why = "record " + std::to_string(n) + " is not one line: " + shown(t);
                result = TREL_ERR_SYSTEM;
                break;
            }
            t.pop_back();
            snap->texts.push_back(std::move(t));
            if (n == Z) break;
            // Bounds the loop should Z never be reached, for instance if the ends came back in the
            // wrong order.
            if (snap->texts.size() > log->iNumLines) {
                *why = "more records than lines";
                result = TREL_ERR_SYSTEM;
                break;
            }
        }
    }
    trelSafeFileUnlock(log);
    trelSafeMutexUnlock();
    return result;
}

// Only the oldest record may be a tail, since overwriting eats the log from that end. `obs` may be
// null when numbers need not be compared with other dumps.
bool checkSnapshot(const Snapshot& snap, Observations* obs, std::string* why) {
    DumpOrder order;
    for (size_t i = 0; i < snap.texts.size(); ++i) {
        const uint32_t abs = snap.first + uint32_t(i);
        Ident id;
        if (!identify(snap.texts[i], i == 0, false, &id, why) || !order.add(id, why) ||
            (obs != nullptr && !obs->add(abs, id, why))) {
            *why = "record " + std::to_string(abs) + " (oldest " + std::to_string(snap.first) + "): " + *why;
            return false;
        }
    }
    return true;
}

int runTreldump(const std::string& path, std::string* out) {
    trel_test::RunOptions options;
    options.timeoutMs = 50000;
    trel_test::Result r = trel_test::run({TRELDUMP_PATH, path}, options);
    std::fputs(r.err.c_str(), stderr);
    *out = std::move(r.out);
    return r.status;
}

// Returns false if the last line lacks its newline, with the lines before it already stored. Empty
// text is valid and gives no lines.
bool splitLines(const std::string& text, std::vector<std::string>* lines) {
    lines->clear();
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return false;
        lines->push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return true;
}

// _exit() skips the exit handlers and leaves stdio buffers copied from the parent unwritten, so
// the parent's pending output is not printed twice. That is why the message is flushed by hand.
void childExit(const std::string& error) {
    if (!error.empty()) {
        std::fprintf(stderr, "child %d: %s\n", int(getpid()), error.c_str());
        std::fflush(stderr);
        _exit(1);
    }
    _exit(0);
}

std::string reap(pid_t pid, const char* what) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::string(what) + ": waitpid failed";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status)) return std::string(what) + " exited " + std::to_string(WEXITSTATUS(status));
    // Without WUNTRACED, waitpid() reports only children that have ended, so one that did not exit
    // was killed by a signal.
    return std::string(what) + " died of signal " + std::to_string(WTERMSIG(status));
}

double workScale() {
    if (const char* s = std::getenv("TREL_STRESS_SCALE")) {
        // atof() gives 0 for text that is not a number, so such a value, zero or a negative one
        // falls back to 1.0. A scale of 0.5 makes runStress() append 300 records per writer
        // instead of 600.
        const double v = std::atof(s);
        if (v > 0) return v;
    }
    return 1.0;
}

}  // namespace trel_stress
