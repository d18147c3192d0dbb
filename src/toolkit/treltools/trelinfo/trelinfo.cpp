// trelinfo: describe a log's geometry and contents, or check its lines.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "trel.h"
#include "treltoolsCommon.h"

namespace {

const char kName[] = "trelinfo";
const char kUsage[] = "Usage: trelinfo [--json] [--verify] PATH\n";

constexpr long kNfsSuperMagic = 0x6969;
constexpr size_t kReadBytes = size_t(1) << 20;

void help() {
    std::printf("%s", kUsage);
    std::printf(
        "Describe the circular log PATH: variant, geometry, creation time, oldest and\n"
        "newest record, records present, lines in use, records overwritten so far and\n"
        "whether file locks are used.\n"
        "\n"
        "  -j, --json     print the same as one JSON object\n"
        "      --verify   check every line instead and report each one that is not well\n"
        "                 formed, with its line index; exit status 1 when any is found\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "\n"
        "Exit status: 0 success (with --verify: the log is sound), 1 failure (with\n"
        "--verify: problems found), 2 bad usage.\n");
}

int usageError(const std::string& message) { return treltools::usageError(kName, kUsage, message); }

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Hands every line's bytes to `visit`, reading many lines at a time.
bool forEachLine(int fd, const treltools::Geometry& g,
                 const std::function<void(uint32_t, const unsigned char*)>& visit, std::string& why) {
    const size_t L = g.lineLength;
    const size_t perRead = std::max<size_t>(1, kReadBytes / L);
    std::vector<unsigned char> buf(perRead * L);
    for (uint32_t first = 0; first < g.lines;) {
        const size_t count = std::min<size_t>(perRead, g.lines - first);
        const off_t at = off_t(g.headerSize) + off_t(first) * off_t(L);
        size_t have = 0;
        while (have < count * L) {
            const ssize_t got = pread(fd, buf.data() + have, count * L - have, at + off_t(have));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                why = got < 0 ? std::strerror(errno) : "the file ends inside line " + std::to_string(first + have / L);
                return false;
            }
            have += size_t(got);
        }
        for (size_t i = 0; i < count; ++i) visit(first + uint32_t(i), buf.data() + i * L);
        first += uint32_t(count);
    }
    return true;
}

// One line as the checks see it.
struct Line {
    enum Kind { kEmpty, kWritten, kBad } kind = kBad;
    uint32_t rec = 0;
    uint32_t length = 0;   // the stored length field
    bool continued = false;
};

bool all(const unsigned char* p, size_t n, unsigned char c) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != c) return false;
    return true;
}

struct Problem {
    uint32_t line;
    std::string what;
};

// Checks one line on its own; what spans lines is left to Verifier.
class LineChecker {
public:
    explicit LineChecker(const treltools::Geometry& g) : g_(g) {}

    Line check(const unsigned char* b, std::string& problem) const {
        return g_.text ? text(b, problem) : binary(b, problem);
    }

    // Decodes just enough to tell an empty line from a written one.
    bool written(const unsigned char* b) const {
        if (g_.text) return !(b[0] == '[' && all(b + 1, 14, ' ') && b[15] == ']');
        return !all(b, 6, 0);
    }

private:
    Line text(const unsigned char* b, std::string& problem) const {
        const size_t L = g_.lineLength;
        Line line;
        if (!written(b)) {
            line.kind = Line::kEmpty;
            if (!all(b + 16, L - 17, '.') || b[L - 1] != '\n') problem = "empty line with damaged fill";
            return line;
        }
        if (b[0] != '[' || !treltools::hexField(b + 1, 8, line.rec) || b[9] != ' ' || !treltools::hexField(b + 10, 4, line.length) ||
            b[14] != ' ' || b[15] != ']') {
            problem = "bad line header";
            return line;
        }
        line.kind = Line::kWritten;
        body(line, b, 16, problem);
        return line;
    }

    Line binary(const unsigned char* b, std::string& problem) const {
        const size_t L = g_.lineLength;
        Line line;
        line.rec = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        line.length = uint32_t(b[4]) << 8 | b[5];
        if (!written(b)) {
            line.kind = Line::kEmpty;
            if (!all(b + 6, L - 6, 0)) problem = "empty line holds data";
            return line;
        }
        if (b[6] != 0 || b[7] != 0) {
            problem = "bad line header: reserved bytes not zero";
            return line;
        }
        line.kind = Line::kWritten;
        body(line, b, 8, problem);
        return line;
    }

    // The data area against the length field.
    bool body(Line& line, const unsigned char* b, size_t H, std::string& problem) const {
        const size_t L = g_.lineLength, D = g_.dataBytes;
        const std::string field = "length field " + std::to_string(line.length);
        if (line.length < 2) {
            problem = field + ": a written line holds at least one byte";
            return false;
        }
        line.continued = line.length > D + 1;
        if (line.continued) {
            if (D < 3) {
                problem = field + " exceeds the line, and this log's lines are too short to continue";
                return false;
            }
            if (std::memcmp(b + L - 3, " \\\n", 3) != 0) {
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
            if (!all(b + H + d, L - 1 - H - d, '.')) {
                problem = field + " does not match the line's data (no '.' fill after " + std::to_string(d) +
                          " bytes)";
                return false;
            }
        } else if (b[H + d] != '\n' || !all(b + H + d + 1, L - H - d - 1, 0)) {
            problem = field + " does not match the line's data (no newline and zero fill after " +
                      std::to_string(d) + " bytes)";
            return false;
        }
        return true;
    }

    const treltools::Geometry& g_;
};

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

    std::vector<Problem> finish() {
        if (g_.lines > 1) step(prev_, g_.lines - 1, first_, 0);
        // With empty lines left the written lines are one run and the numbers
        // never fall back; a full log wraps once, where the oldest record follows.
        if (anyEmpty_) {
            std::sort(runStarts_.begin(), runStarts_.end());  // writing starts at line 0
            for (size_t k = 1; k < runStarts_.size(); ++k)
                problems_.push_back(
                    {runStarts_[k], "written line after an empty line: the written lines are not one run"});
            for (const Break& b : breaks_) report(b);
        } else if (anyWritten_) {
            int wrap = -1;
            for (size_t k = 0; k < breaks_.size(); ++k) {
                const Break& b = breaks_[k];
                if (int32_t(b.rec - b.prevRec) >= 0) continue;
                if (wrap < 0 || int32_t(b.rec - breaks_[size_t(wrap)].rec) < 0) wrap = int(k);
            }
            if (wrap < 0 && breaks_.empty() && !brokenChain_)
                problems_.push_back({0, "no wrap point: the numbering never falls back to the oldest record"});
            for (size_t k = 0; k < breaks_.size(); ++k)
                if (int(k) != wrap) report(breaks_[k]);
        }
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
        if (p.kind == Line::kBad || c.kind == Line::kBad) {
            brokenChain_ = true;
            return;
        }
        if (p.kind == Line::kEmpty) {
            if (c.kind == Line::kWritten) runStarts_.push_back(ci);
            return;
        }
        const std::string rec = "record " + std::to_string(p.rec);
        if (p.continued) {
            if (c.kind == Line::kEmpty) {
                problems_.push_back({pi, rec + " cut short: the line after its continued line is empty"});
            } else if (c.rec != p.rec) {
                problems_.push_back({pi, rec + " cut short: the line after its continued line holds record " +
                                             std::to_string(c.rec)});
            } else if (c.length != p.length - (g_.dataBytes - 2)) {
                problems_.push_back({ci, "length field " + std::to_string(c.length) +
                                             " does not continue the line before (expected " +
                                             std::to_string(p.length - (g_.dataBytes - 2)) + ")"});
            }
            return;
        }
        if (c.kind == Line::kEmpty) return;
        if (c.rec == p.rec)
            problems_.push_back({ci, rec + " goes on after its last line"});
        else if (c.rec != p.rec + 1)
            breaks_.push_back({ci, p.rec, c.rec});
    }

    const treltools::Geometry& g_;
    LineChecker checker_;
    std::vector<Problem> problems_;
    std::vector<Break> breaks_;
    std::vector<uint32_t> runStarts_;
    Line first_, prev_;
    bool anyEmpty_ = false, anyWritten_ = false, brokenChain_ = false;
};

int verify(int fd, const char* path, const treltools::Geometry& g, bool json) {
    Verifier v(g);
    std::string why;
    if (!forEachLine(fd, g, [&](uint32_t i, const unsigned char* b) { v.visit(i, b); }, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    const std::vector<Problem> problems = v.finish();
    if (json) {
        std::printf("{\"path\": %s, \"lines\": %u, \"sound\": %s, \"problems\": [", jsonString(path).c_str(), g.lines,
                    problems.empty() ? "true" : "false");
        for (size_t k = 0; k < problems.size(); ++k)
            std::printf("%s{\"line\": %u, \"problem\": %s}", k ? ", " : "", problems[k].line,
                        jsonString(problems[k].what).c_str());
        std::printf("]}\n");
    } else {
        for (const Problem& p : problems) std::printf("line %u: %s\n", p.line, p.what.c_str());
        if (problems.empty())
            std::printf("%s: sound (%u lines checked)\n", path, g.lines);
        else
            std::printf("%s: %zu problem%s in %u lines\n", path, problems.size(), problems.size() == 1 ? "" : "s",
                        g.lines);
    }
    return problems.empty() ? 0 : 1;
}

int info(int fd, const char* path, const treltools::Geometry& g, bool json) {
    TrelLog* log = trel_create();
    if (log == nullptr) {
        std::fprintf(stderr, "%s: out of memory\n", kName);
        return 1;
    }
    int r = treltools::openForReading(log, path);
    uint32_t oldest = 0, newest = 0;
    bool empty = false;
    if (r == TREL_OK) {
        while ((r = trel_first_abs_rec(log, &oldest)) == TREL_ERR_LOCK) {
        }
        if (r == TREL_OK)
            while ((r = trel_last_abs_rec(log, &newest)) == TREL_ERR_LOCK) {
            }
        if (r == TREL_NO_LINES) {
            empty = true;
            r = TREL_OK;
        }
    }
    if (r != TREL_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, trel_error_str(r));
        trel_destroy(log);
        return 1;
    }
    trel_close_file(log);
    trel_destroy(log);

    uint32_t inUse = 0;
    LineChecker checker(g);
    std::string why;
    if (!forEachLine(fd, g, [&](uint32_t, const unsigned char* b) { inUse += checker.written(b) ? 1 : 0; }, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        return 1;
    }
    struct statfs fs;
    const bool network = fstatfs(fd, &fs) == 0 && long(fs.f_type) == kNfsSuperMagic;
    const uint32_t present = empty ? 0 : newest - oldest + 1;
    const uint32_t overwritten = empty ? 0 : oldest;
    const char* variant = g.text ? "text" : "binary";

    if (json) {
        std::printf("{\"path\": %s, \"variant\": \"%s\", \"file_size\": %u, \"actual_file_size\": %llu, "
                    "\"line_length\": %u, \"data_bytes_per_line\": %u, \"lines\": %u, ",
                    jsonString(path).c_str(), variant, g.fileSize, static_cast<unsigned long long>(g.actualSize),
                    unsigned(g.lineLength), g.dataBytes, g.lines);
        if (g.text) std::printf("\"created\": %s, ", jsonString(treltools::isoTime(g.created)).c_str());
        if (empty)
            std::printf("\"oldest_record\": null, \"newest_record\": null, ");
        else
            std::printf("\"oldest_record\": %u, \"newest_record\": %u, ", oldest, newest);
        std::printf("\"records_present\": %u, \"lines_in_use\": %u, \"records_overwritten\": %u, "
                    "\"file_locks\": %s, \"file_system\": \"%s\"}\n",
                    present, inUse, overwritten, network ? "false" : "true", network ? "network" : "local");
    } else {
        std::printf("file: %s\n", path);
        std::printf("variant: %s\n", variant);
        std::printf("file size: %u bytes", g.fileSize);
        if (g.actualSize != g.fileSize)
            std::printf(" (the file holds %llu)", static_cast<unsigned long long>(g.actualSize));
        std::printf("\nline length: %u bytes (%u data bytes per line)\n", unsigned(g.lineLength), g.dataBytes);
        std::printf("lines: %u\n", g.lines);
        if (g.text) std::printf("created: %s\n", treltools::isoTime(g.created).c_str());
        if (empty)
            std::printf("oldest record: none\nnewest record: none\n");
        else
            std::printf("oldest record: %u\nnewest record: %u\n", oldest, newest);
        std::printf("records present: %u\nlines in use: %u\nrecords overwritten: %u\n", present, inUse, overwritten);
        std::printf("file locks: %s\n", network ? "not used (network file system)" : "used (local file system)");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    treltools::ensureStandardDescriptors();
    enum { kVersionOpt = 1000, kVerifyOpt };
    static const struct option options[] = {
        {"json", no_argument, nullptr, 'j'},          {"verify", no_argument, nullptr, kVerifyOpt},
        {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, kVersionOpt},
        {nullptr, 0, nullptr, 0},
    };
    bool json = false, check = false;
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":jh", options, nullptr)) != -1;) {
        switch (c) {
            case 'j': json = true; break;
            case kVerifyOpt: check = true; break;
            case 'h': help(); return 0;
            case kVersionOpt: treltools::printVersion(kName); return 0;
            case ':': return usageError(std::string("option '") + argv[optind - 1] + "' needs a value");
            default: return usageError(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (optind + 1 != argc) return usageError(optind == argc ? "no log file named" : "only one log file, please");
    const char* path = argv[optind];

    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, std::strerror(errno));
        return 1;
    }
    treltools::Geometry g;
    std::string why;
    if (!treltools::readGeometry(fd, g, why)) {
        std::fprintf(stderr, "%s: %s: %s\n", kName, path, why.c_str());
        close(fd);
        return 1;
    }
    int status = check ? verify(fd, path, g, json) : info(fd, path, g, json);
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "%s: %s\n", kName, std::strerror(errno));
        status = 1;
    }
    close(fd);
    return status;
}
