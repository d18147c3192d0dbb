// trelinfo --verify: every line on its own, then the lines in order around
// the circle, read in pieces under the read lock.
#include "trelVerify.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "jsonOut.h"
#include "trel.h"
#include "trelInspect.h"

namespace trelinfo {

namespace {

constexpr size_t kPieceBytes = size_t(1) << 20;  // read per lock hold: a writer waits no longer
constexpr int kPiecewiseTries = 5;               // passes before one whole pass under one hold

bool all(const unsigned char* p, size_t n, unsigned char c) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != c) return false;
    return true;
}

struct Problem {
    uint32_t line;
    std::string what;
};

// A record whose lines stop where its writer stopped: never acknowledged.
struct Interrupted {
    uint32_t line;  // its last line
    uint32_t rec;
};

}  // namespace

Line LineChecker::check(const unsigned char* b, std::string& problem) const {
    return g_.text ? text(b, problem) : binary(b, problem);
}

bool LineChecker::written(const unsigned char* b) const {
    if (g_.format == kFormatTextCrc) return std::memcmp(b, kCrcEmptyLineHeader, kCrcLineHeaderSize) != 0;
    if (g_.text) return std::memcmp(b, kEmptyLineHeader, kTextLineHeaderSize) != 0;
    TrelLineHeader h;
    trelDecodeLineHeader(b, 0, &h);
    return !(h.iRecNum == 0 && h.iLength == 0);
}

Line LineChecker::text(const unsigned char* b, std::string& problem) const {
    const size_t L = g_.lineLength, H = g_.lineHeaderSize;
    Line line;
    if (!written(b)) {
        line.kind = Line::kEmpty;
        if (!all(b + H, L - H - 1, kTextFill) || b[L - 1] != '\n') problem = "empty line with damaged fill";
        return line;
    }
    // The codec reads any byte as a digit; a sound line holds only hex digits
    // where its fields are, and the separators in their places.
    if (!trelLineHeaderWellFormed(b, g_.format, true)) {
        problem = "bad line header";
        return line;
    }
    if (!trelLineSound(b, uint16_t(L), g_.format)) {
        problem = "checksum mismatch";
        return line;
    }
    decode(line, b);
    line.first = trelLineHasMark(b, true);
    body(line, b, H, problem);
    return line;
}

Line LineChecker::binary(const unsigned char* b, std::string& problem) const {
    const size_t L = g_.lineLength;
    Line line;
    if (!written(b)) {
        line.kind = Line::kEmpty;
        if (!all(b, L, 0)) problem = "empty line holds data";
        return line;
    }
    if (!all(b + kBinLineReserved, kBinLineHeaderSize - kBinLineReserved, 0)) {
        problem = "bad line header: reserved bytes not zero";
        return line;
    }
    decode(line, b);
    body(line, b, kBinLineHeaderSize, problem);
    return line;
}

void LineChecker::decode(Line& line, const unsigned char* b) const {
    TrelLineHeader h;
    trelDecodeLineHeader(b, g_.format, &h);
    line.kind = Line::kWritten;
    line.rec = h.iRecNum;
    line.length = h.iLength;
}

// The data area against the length field.
bool LineChecker::body(Line& line, const unsigned char* b, size_t H, std::string& problem) const {
    const size_t L = g_.lineLength, D = g_.dataBytes;
    const std::string field = "length field " + std::to_string(line.length);
    if (line.length < 2) {
        problem = field + ": a written line holds at least one byte";
        return false;
    }
    line.continued = line.length > D + 1;
    if (line.continued) {
        if (D <= size_t(kContinuedLoss)) {
            problem = field + " exceeds the line, and this log's lines are too short to continue";
            return false;
        }
        if (std::memcmp(b + L - kContinuationSize, kContinuation, kContinuationSize) != 0) {
            problem = "continued line (" + field + ") without its continuation mark";
            return false;
        }
        return true;
    }
    const size_t d = line.length - 1;
    if (g_.text) {
        if (b[L - 1] != '\n') {
            problem = "line does not end in a newline";
            return false;
        }
        if (!all(b + H + d, L - 1 - H - d, kTextFill)) {
            problem = field + " does not match the line's data (no '.' fill after " + std::to_string(d) + " bytes)";
            return false;
        }
    } else if (b[H + d] != '\n' || !all(b + H + d + 1, L - H - d - 1, 0)) {
        problem =
            field + " does not match the line's data (no newline and zero fill after " + std::to_string(d) + " bytes)";
        return false;
    }
    return true;
}

namespace {

// Follows the lines in order and around the circle.
class Verifier {
public:
    explicit Verifier(const treltools::Geometry& g) : g_(g), checker_(g) {}

    void visit(uint32_t i, const unsigned char* b) {
        std::string problem;
        const Line line = checker_.check(b, problem);
        if (!problem.empty()) problems_.push_back({i, problem});
        if (line.kind == Line::kEmpty) anyEmpty_ = true;
        if (line.kind == Line::kWritten) anyWritten_ = true;
        if (i == 0)
            first_ = line;
        else
            step(prev_, i - 1, line, i);
        prev_ = line;
    }

    const std::vector<Interrupted>& interrupted() const { return interrupted_; }

    std::vector<Problem> finish() {
        if (g_.lines > 1) step(prev_, g_.lines - 1, first_, 0);
        // A log that has not wrapped is one run of written lines from line 0
        // whose numbers never fall back. Once it has wrapped, every line is
        // written and the numbers fall back once, where the oldest record
        // follows the newest: any empty line there is a hole.
        int wrap = -1;
        for (size_t k = 0; k < breaks_.size(); ++k) {
            const Break& b = breaks_[k];
            if (int32_t(b.rec - b.prevRec) >= 0) continue;
            if (wrap < 0 || int32_t(b.rec - breaks_[size_t(wrap)].rec) < 0) wrap = int(k);
        }
        const bool wrapped = anyWritten_ && (!anyEmpty_ || wrap >= 0);
        if (wrapped) {
            if (wrap < 0 && breaks_.empty() && !brokenChain_)
                problems_.push_back({0, "no wrap point: the numbering never falls back to the oldest record"});
            for (uint32_t line : holes_)
                problems_.push_back({line, "empty line inside the written lines of a wrapped log"});
        } else {
            for (uint32_t line : runStarts_)
                if (line != 0)
                    problems_.push_back({line, "written line after an empty line: the written lines are not one run"});
        }
        for (size_t k = 0; k < breaks_.size(); ++k)
            if (!wrapped || int(k) != wrap) report(breaks_[k]);
        for (const Interrupted& t : tails_)
            if (!wrapped || wrap < 0 || breaks_[size_t(wrap)].line != t.line)
                problems_.push_back({t.line, "record " + std::to_string(t.rec) +
                                                 " goes on from a line that is not there: its first line is lost"});
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const Problem& a, const Problem& b) { return a.line < b.line; });
        return problems_;
    }

private:
    struct Break {
        uint32_t line;
        uint32_t prevRec;
        uint32_t rec;
    };

    void report(const Break& b) {
        problems_.push_back({b.line, "break in the numbering: record " + std::to_string(b.rec) + " follows record " +
                                         std::to_string(b.prevRec)});
    }

    void step(const Line& p, uint32_t pi, const Line& c, uint32_t ci) {
        if (p.kind != Line::kEmpty && c.kind == Line::kEmpty) holes_.push_back(ci);
        if (p.kind == Line::kBad || c.kind == Line::kBad) {
            brokenChain_ = true;
            return;
        }
        if (p.kind == Line::kEmpty) {
            if (c.kind == Line::kWritten) runStarts_.push_back(ci);
            return;
        }
        const std::string rec = "record " + std::to_string(p.rec);
        const bool crc = g_.format == kFormatTextCrc;
        if (p.continued) {
            if (c.kind == Line::kEmpty || c.rec != p.rec) {
                // Lines that stop after a continued one, followed by a line
                // never written or by another record's whole line, are what
                // a writer stopped inside an append leaves (the append was
                // never acknowledged). Damage to a line shows on the line.
                interrupted_.push_back({pi, p.rec});
                if (c.kind == Line::kWritten) later(p, c, ci);
            } else if (crc && c.first) {
                problems_.push_back({ci, "record " + std::to_string(c.rec) + " starts again inside its own lines"});
            } else if (c.length != p.length - (g_.dataBytes - kContinuedLoss)) {
                problems_.push_back({ci, "length field " + std::to_string(c.length) +
                                             " does not continue the line before (expected " +
                                             std::to_string(p.length - (g_.dataBytes - kContinuedLoss)) + ")"});
            }
            return;
        }
        if (c.kind == Line::kEmpty) return;
        if (c.rec == p.rec)
            problems_.push_back({ci, rec + " goes on after its last line"});
        else
            later(p, c, ci);
    }

    // Line c, of another record than p's, follows p's last line.
    void later(const Line& p, const Line& c, uint32_t ci) {
        if (c.rec != p.rec + 1) breaks_.push_back({ci, p.rec, c.rec});
        // Only the oldest record may have lost its first lines, to newer ones.
        if (g_.format == kFormatTextCrc && !c.first) tails_.push_back({ci, c.rec});
    }

    const treltools::Geometry& g_;
    LineChecker checker_;
    std::vector<Problem> problems_;
    std::vector<Break> breaks_;
    std::vector<uint32_t> runStarts_;  // written lines after an empty one
    std::vector<uint32_t> holes_;      // empty lines after a written one
    std::vector<Interrupted> interrupted_;
    std::vector<Interrupted> tails_;   // later lines after another record's last line
    Line first_, prev_;
    bool anyEmpty_ = false, anyWritten_ = false, brokenChain_ = false;
};

bool readAt(int fd, unsigned char* into, size_t bytes, off_t at, std::string& why) {
    for (size_t have = 0; have < bytes;) {
        const ssize_t got = pread(fd, into + have, bytes - have, at + off_t(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            why = got < 0 ? std::strerror(errno) : "the file ends before the last line";
            return false;
        }
        have += size_t(got);
    }
    return true;
}

enum class Pass { kDone, kChanged, kFailed };

// One pass over every line, `perHold` lines per hold of the read lock (none
// without a library handle). Between holds writers may append; a writer that
// crossed a join changed the line before it, and the pass is then void: the
// lines read before and after it would mix two states of the log.
Pass onePass(TrelLog* log, int fd, const treltools::Geometry& g, uint32_t perHold, Verifier& v, std::string& why) {
    const size_t L = g.lineLength;
    std::vector<unsigned char> buf(size_t(perHold) * L), joinNow(L), lastSeen(L), firstSeen(L);
    const auto lineAt = [&](uint32_t i) { return off_t(g.headerSize) + off_t(i) * off_t(L); };
    for (uint32_t first = 0; first < g.lines;) {
        const uint32_t count = std::min(perHold, g.lines - first);
        const bool last = first + count == g.lines;
        bool changed = false;
        const auto read = [&] {
            if (!readAt(fd, buf.data(), count * L, lineAt(first), why)) return TREL_ERR_ERRNO;
            if (first > 0) {
                if (!readAt(fd, joinNow.data(), L, lineAt(first - 1), why)) return TREL_ERR_ERRNO;
                changed = changed || joinNow != lastSeen;
                if (last) {
                    if (!readAt(fd, joinNow.data(), L, lineAt(0), why)) return TREL_ERR_ERRNO;
                    changed = changed || joinNow != firstSeen;
                }
            }
            return TREL_OK;
        };
        const int r = log == nullptr ? read() : treltools::retryLocked([&] { return trelInspectReadLocked(log, read); });
        if (r == TREL_ERR_ERRNO) return Pass::kFailed;
        if (r != TREL_OK) {
            why = treltools::resultText(r);
            return Pass::kFailed;
        }
        if (changed) return Pass::kChanged;
        if (first == 0) std::copy(buf.begin(), buf.begin() + long(L), firstSeen.begin());
        const auto end = buf.begin() + long(size_t(count) * L);
        std::copy(end - long(L), end, lastSeen.begin());
        for (uint32_t i = 0; i < count; ++i) v.visit(first + i, buf.data() + size_t(i) * L);
        first += count;
    }
    return Pass::kDone;
}

}  // namespace

int verify(int fd, const char* path, const treltools::Geometry& g, bool json) {
    // The library's handle gives the read lock; a file it refuses to open is
    // still checked, without one.
    TrelLog* log = trel_create();
    if (log != nullptr && treltools::openForReading(log, path) != TREL_OK) {
        trel_destroy(log);
        log = nullptr;
    }
    const int lockedFd = log != nullptr ? trel_get_fd(log) : fd;
    const uint32_t piece = uint32_t(std::max<size_t>(1, std::min<size_t>(g.lines, kPieceBytes / g.lineLength)));
    std::vector<Problem> problems;
    std::vector<Interrupted> interrupted;
    std::string why;
    Pass pass = Pass::kChanged;
    for (int attempt = 0; pass == Pass::kChanged; ++attempt) {
        // When writers keep crossing the joins, one hold for the whole file.
        Verifier v(g);
        pass = onePass(log, lockedFd, g, attempt < kPiecewiseTries ? piece : g.lines, v, why);
        if (pass == Pass::kDone) {
            problems = v.finish();
            interrupted = v.interrupted();
        }
    }
    trel_destroy(log);
    if (pass == Pass::kFailed) {
        std::fprintf(stderr, "trelinfo: %s: %s\n", path, why.c_str());
        return 1;
    }
    // Interrupted appends are listed with the problems, by line, but are none.
    const size_t cut = interrupted.size();
    const std::string cutSummary = cut ? "; " + std::to_string(cut) + " interrupted append" + (cut == 1 ? "" : "s") : "";
    if (json) {
        std::printf("{\"path\": %s, \"lines\": %u, \"sound\": %s, \"problems\": [", treltools::jsonString(path).c_str(),
                    g.lines, problems.empty() ? "true" : "false");
        for (size_t k = 0; k < problems.size(); ++k)
            std::printf("%s{\"line\": %u, \"problem\": %s}", k ? ", " : "", problems[k].line,
                        treltools::jsonString(problems[k].what).c_str());
        std::printf("]");
        if (cut > 0) {
            std::printf(", \"interrupted_appends\": [");
            for (size_t k = 0; k < cut; ++k)
                std::printf("%s{\"line\": %u, \"record\": %u}", k ? ", " : "", interrupted[k].line,
                            interrupted[k].rec);
            std::printf("]");
        }
        std::printf("}\n");
    } else {
        const auto listCut = [&](size_t k) {
            std::printf("line %u: record %u cut short: an interrupted append (never acknowledged)\n",
                        interrupted[k].line, interrupted[k].rec);
        };
        size_t k = 0;
        for (const Problem& p : problems) {
            for (; k < cut && interrupted[k].line < p.line; ++k) listCut(k);
            std::printf("line %u: %s\n", p.line, p.what.c_str());
        }
        for (; k < cut; ++k) listCut(k);
        if (problems.empty())
            std::printf("%s: sound (%u lines checked%s)\n", path, g.lines, cutSummary.c_str());
        else
            std::printf("%s: %zu problem%s in %u lines%s\n", path, problems.size(), problems.size() == 1 ? "" : "s",
                        g.lines, cutSummary.c_str());
    }
    return problems.empty() ? 0 : 1;
}

}  // namespace trelinfo
