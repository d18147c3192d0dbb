// Round trips: random appends checked against a model of the circle (file
// bytes, every record read back, the dump), and writers in two processes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testSupport.h"
#include "trelInternal.h"

using trel_test::binaryLog;
using trel_test::readAbs;
using trel_test::emptyLine;
using trel_test::FixtureLine;
using trel_test::hex;
using trel_test::readFile;
using trel_test::TempDir;
using trel_test::writeFile;

namespace {

// The most significant byte goes first whatever the machine's byte order, as the binary line head
// needs: be(0x0102, 2) gives the bytes 01 02.
std::string be(uint32_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xff));
    return s;
}

// The dump's standard output and exit status.
std::string runDump(const std::string& path, int* status) {
    // The path stands in single quotes for the shell, so it must not hold one itself. Standard
    // error is thrown away, because callers compare standard output byte for byte.
    const std::string cmd = std::string(TRELDUMP_PATH) + " '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return {};
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives a wait status, not the exit code. A dump ended by a signal becomes -1, which no
    // exit code can equal, since those run from 0 to 255.
    const int raw = pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// The circle as lines: which record each holds and what bytes it carries.
class CircleModel {
public:
    CircleModel(bool binary, uint32_t L, uint32_t N, uint32_t headerSize)
        : binary_(binary), L_(L), N_(N), H_(binary ? 8 : 16), headerSize_(headerSize), lines_(N) {}

    // What is left for data once the head and the newline are taken off: 37 - 1 - 16 = 20 for
    // text20 and 12 - 1 - 8 = 3 for bin3.
    int D() const { return int(L_) - 1 - H_; }

    // Most bytes one record may take: N - 1 lines.
    size_t maxRecord() const {
        // A continued line gives two of its D places to the space and backslash at its end, so
        // under D = 3 it would carry nothing and a record must fit one line. Otherwise N - 2
        // continued lines and a full last one add up: text3 takes 3 + 7 * 1 = 10 bytes. The cap of
        // 65534 keeps remaining + 1 inside the 16-bit length.
        if (D() < 3) return size_t(std::max(D(), 0));
        return std::min<size_t>(65534, size_t(D()) + size_t(N_ - 2) * size_t(D() - 2));
    }

    // The result the library should give; applies the text when it is 0.
    int append(const std::vector<std::string>& textLines) {
        // Sizes are checked for the whole text before anything is applied, so one part that is too
        // long refuses the call and leaves the model unchanged.
        for (const std::string& t : textLines)
            if (t.size() > maxRecord()) return TREL_ERR_LINE_TOO_LONG;
        for (const std::string& t : textLines) {
            if (t.empty()) continue;
            Record rec{next_, nextLine_, 0, t};
            size_t pos = 0;
            while (pos < t.size()) {
                const size_t remaining = t.size() - pos;
                // With D = 20 a record of 50 bytes takes three lines carrying 18, 18 and 14 bytes,
                // whose length fields are 51, 33 and 15. A remainder of exactly D still fits a
                // last line.
                const bool cont = remaining > size_t(D());
                const size_t carry = cont ? size_t(D() - 2) : remaining;
                lines_[nextLine_] = Line{true, next_, uint16_t(remaining + 1), t.substr(pos, carry), cont};
                pos += carry;
                nextLine_ = (nextLine_ + 1) % N_;
                ++rec.count;
            }
            records_.push_back(rec);
            ++next_;
        }
        return TREL_OK;
    }

    // The file: the bytes it started with, the written lines put over them.
    std::string fileBytes(const std::string& initial) const {
        std::string out = initial;
        // Lines never written keep their initial bytes, so the comparison also catches stray
        // writes to the header, the unused lines and the tail. Each image must be exactly L bytes
        // long, or the lines after it would shift.
        for (uint32_t i = 0; i < N_; ++i)
            if (lines_[i].used) out.replace(headerSize_ + i * L_, L_, image(lines_[i]));
        return out;
    }

    // The records that survive, oldest first; only the oldest may have lost
    // its first lines.
    std::map<uint32_t, std::string> surviving() {
        std::map<uint32_t, std::string> out;
        while (!records_.empty()) {
            // Lines are overwritten in the order they were written, so whole records vanish from
            // the front of the queue. The loop drops those with no line left and stops at the
            // first that still has one.
            const Record& r = records_.front();
            std::string rest;
            uint32_t kept = 0;
            for (uint32_t k = 0; k < r.count; ++k) {
                const Line& l = lines_[(r.line + k) % N_];
                // The slot may since have gone to a newer record; the number tells. Because a
                // record takes at most N - 1 lines, it can't overwrite itself.
                if (l.used && l.rec == r.num) {
                    rest += l.data;
                    ++kept;
                } else {
                    EXPECT_EQ(kept, 0u) << "the model lost a record's middle";
                }
            }
            if (kept == 0) {
                records_.pop_front();
                continue;
            }
            break;
        }
        for (const Record& r : records_) {
            std::string rest;
            for (uint32_t k = 0; k < r.count; ++k) {
                const Line& l = lines_[(r.line + k) % N_];
                if (l.used && l.rec == r.num) rest += l.data;
            }
            if (&r != &records_.front()) {
                EXPECT_EQ(rest, r.text) << "only the oldest may be partial";
            }
            out[r.num] = rest + "\n";
        }
        return out;
    }

private:
    struct Line {
        bool used = false;
        uint32_t rec = 0;
        uint16_t length = 0;  // remaining bytes + 1
        std::string data;
        bool continued = false;
    };
    struct Record {
        uint32_t num, line, count;
        std::string text;
    };

    std::string image(const Line& l) const {
        std::string s;
        if (binary_) {
            s = be(l.rec, 4) + be(l.length, 2) + be(0, 2) + l.data;
            // A continued line fills its slot exactly, for bin20 8 + 18 + 3 = 29 bytes. A last
            // line may be shorter: binary puts the newline straight after the data and pads with
            // zeros, while text pads with dots and keeps the newline at the end.
            if (l.continued) return s + " \\\n";
            s += "\n";
            s.resize(L_, '\0');
            return s;
        }
        s = "[" + hex(l.rec, 8) + " " + hex(l.length, 4) + " ]" + l.data;
        if (l.continued) return s + " \\\n";
        s.resize(L_ - 1, '.');
        return s + "\n";
    }

    bool binary_;
    uint32_t L_, N_;
    int H_;
    uint32_t headerSize_;
    std::vector<Line> lines_;
    std::deque<Record> records_;
    uint32_t next_ = 0, nextLine_ = 0;
};

struct Geometry {
    const char* name;
    bool binary;
    uint16_t charsOrL;  // characters per line (text) or L (binary)
    uint32_t lines;
    uint32_t tail;      // bytes after the last line
};

void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

// D runs from 20 down to 1, where no record can be continued; D = 3 leaves one byte per continued
// line. Each tail is shorter than a line, 19 against L = 20 for text3, so it adds no line to the
// circle.
const Geometry kGeometries[] = {
    {"text20", false, 20, 13, 5},
    {"text3", false, 3, 9, 19},
    {"text1", false, 1, 5, 0},
    {"bin20", true, 29, 13, 7},
    {"bin3", true, 12, 9, 0},
};

class RoundTrip : public ::testing::TestWithParam<std::tuple<Geometry, int>> {};

TEST_P(RoundTrip, RandomAppendsMatchTheModel) {
    const auto& [g, mode] = GetParam();
    TempDir dir;
    const std::string path = dir.path("log");
    const uint32_t L = g.binary ? g.charsOrL : g.charsOrL + 17u;
    const uint32_t headerSize = g.binary ? 12 : 85;

    TrelLog* log = trel_create();
    auto openIt = [&] {
        trel_setAccessMode(log, mode);
        ASSERT_EQ(trel_open_file(log, path.c_str(), 1), TREL_OK);
    };
    if (g.binary) {
        writeFile(path, binaryLog(g.charsOrL, std::vector<FixtureLine>(g.lines, emptyLine()), g.tail));
        openIt();
    } else {
        trel_setAccessMode(log, mode);
        ASSERT_EQ(trel_new_file(log, path.c_str(), 85 + g.lines * L + g.tail, g.charsOrL), TREL_OK);
    }
    ASSERT_EQ(log->iNumLines, g.lines);
    const std::string initial = readFile(path);
    CircleModel model(g.binary, L, g.lines, headerSize);

    const unsigned seed = 0x5eed0000u + unsigned(g.lines * 31 + L * 7 + unsigned(mode));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    // Some of these characters also belong to the line format: brackets, dot, backslash and space.
    // A newline is left out because it would split the record.
    const std::string alphabet = "abcxyzABC019 .\\[]-_\r\t~";
    const uint32_t D = uint32_t(std::max(model.D(), 0));

    for (int batch = 0; batch < 40; ++batch) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        const uint32_t calls = pick(1, 5);
        for (uint32_t c = 0; c < calls; ++c) {
            std::vector<std::string> parts;
            const uint32_t count = pick(1, 3);
            for (uint32_t k = 0; k < count; ++k) {
                // About one part in seven is empty; others run to 3 * D, so up to 60 bytes over
                // four lines at D = 20. With D = 1, lengths of 2 and 3 are already over
                // maxRecord() and are refused.
                uint32_t len = pick(0, 6) == 0 ? 0 : pick(1, std::max(3 * D, 1u));
                if (pick(0, 19) == 0) len = uint32_t(model.maxRecord()) + 1;  // refused
                std::string s;
                for (uint32_t i = 0; i < len; ++i) s.push_back(alphabet[pick(0, uint32_t(alphabet.size() - 1))]);
                parts.push_back(s);
            }
            std::string text;
            for (size_t k = 0; k < parts.size(); ++k) text += (k ? "\n" : "") + parts[k];
            if (pick(0, 3) == 0) text += "\n";
            const int expected = model.append(parts);
            ASSERT_EQ(trel_write_rec(log, text.c_str()), expected) << "text of " << text.size() << " bytes";
        }

        ASSERT_EQ(readFile(path), model.fileBytes(initial));

        const std::map<uint32_t, std::string> recs = model.surviving();
        uint32_t first = 0, last = 0;
        std::string dumpExpected;
        if (recs.empty()) {
            EXPECT_EQ(trel_first_abs_rec(log, &first), TREL_NO_LINES);
            EXPECT_EQ(trel_last_abs_rec(log, &last), TREL_NO_LINES);
        } else {
            ASSERT_EQ(trel_first_abs_rec(log, &first), TREL_OK);
            ASSERT_EQ(trel_last_abs_rec(log, &last), TREL_OK);
            EXPECT_EQ(first, recs.begin()->first);
            EXPECT_EQ(last, recs.rbegin()->first);
            for (const auto& [num, text] : recs) {
                int r = -2;
                EXPECT_EQ(readAbs(log, num, &r), text) << "record " << num;
                EXPECT_EQ(r, TREL_OK) << "record " << num;
                dumpExpected += text;
            }
            int r = -2;
            readAbs(log, last + 1, &r);
            EXPECT_EQ(r, TREL_EOF);
            // Record numbers are unsigned, so with first = 0 this asks for 0xffffffff, which must
            // still count as before the start.
            readAbs(log, first - 1, &r);
            EXPECT_EQ(r, TREL_SOF);
        }
        int status = -1;
        EXPECT_EQ(runDump(path, &status), dumpExpected);
        EXPECT_EQ(status, 0);

        // Half the time the handle stays open and works from the state it kept; otherwise an
        // opening must find the circle's ends again from the file. The model does not change, so
        // both ways must agree with it.
        switch (pick(0, 3)) {
        case 0:  // close and open the same handle again
            trel_close_file(log);
            openIt();
            break;
        case 1:  // a new handle
            trel_destroy(log);
            log = trel_create();
            openIt();
            break;
        default:
            break;
        }
    }
    trel_destroy(log);
}

INSTANTIATE_TEST_SUITE_P(RoundTripTest, RoundTrip,
                         ::testing::Combine(::testing::ValuesIn(kGeometries),
                                            ::testing::Values(TREL_ACCESS_FILE, TREL_ACCESS_MMAP)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == TREL_ACCESS_FILE ? "_stream" : "_mmap");
                         });

// ---- Two writers at once ---------------------------------------------------

struct WritersCase {
    const char* name;
    int mode;
    uint32_t lines;  // 1000 records in all; fewer lines make the log wrap
};

void PrintTo(const WritersCase& c, std::ostream* os) { *os << c.name; }

const WritersCase kWritersCases[] = {
    {"noWrap_stream", TREL_ACCESS_FILE, 1100},
    {"noWrap_mmap", TREL_ACCESS_MMAP, 1100},
    {"wrap_stream", TREL_ACCESS_FILE, 300},
    {"wrap_mmap", TREL_ACCESS_MMAP, 300},
};

// Both writers together make 1000 records, the number that the cases' line counts and the no-wrap
// checks below compare with; change them together.
constexpr int kPerWriter = 500;

// Checks that records read in order are whole "w<id> <seq>" lines and that each
// writer's numbers follow one another; returns the records per writer.
std::map<int, std::vector<int>> checkOrder(const std::vector<std::string>& recs) {
    std::map<int, std::vector<int>> seen;
    for (const std::string& r : recs) {
        int id = -1, seq = -1;
        char nl = 0;
        int used = 0;
        // %n stores how many characters were taken and is not counted in the result, hence 3. For
        // writer 1 and number 42 with its newline, used is 6; a longer string fails the size
        // check.
        const bool parsed = std::sscanf(r.c_str(), "w%d %d%c%n", &id, &seq, &nl, &used) == 3;
        EXPECT_TRUE(parsed && nl == '\n' && size_t(used) == r.size() && (id == 1 || id == 2)) << "torn: " << r;
        if (!parsed) continue;
        std::vector<int>& s = seen[id];
        if (!s.empty()) {
            EXPECT_EQ(seq, s.back() + 1) << "writer " << id << " out of order";
        }
        s.push_back(seq);
    }
    return seen;
}

class TwoWriters : public ::testing::TestWithParam<WritersCase> {};

TEST_P(TwoWriters, NothingLostOrTorn) {
    const WritersCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("shared");
    TrelLog* log = trel_create();
    // Each text, at most "w2 499", fits one line of 20 characters, so records and lines count
    // alike; the expected first record below rests on that.
    ASSERT_EQ(trel_new_file_nl(log, path.c_str(), c.lines, 20), TREL_OK);
    trel_destroy(log);

    // Both writers open the log, then start together when the pipe closes.
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t children[2];
    for (int id = 1; id <= 2; ++id) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Reading the pipe meets its end once every copy of the write end is closed, so the
            // child drops its own first and would otherwise wait for ever.
            close(start[1]);
            TrelLog* w = trel_create();
            trel_setAccessMode(w, c.mode);
            if (trel_open_file(w, path.c_str(), 1) != TREL_OK) _exit(2);
            trel_set_num_retries(w, 100000);
            char ch;
            if (read(start[0], &ch, 1) != 0) _exit(4);
            for (int seq = 0; seq < kPerWriter; ++seq) {
                const std::string text = "w" + std::to_string(id) + " " + std::to_string(seq);
                if (trel_write_rec(w, text.c_str()) != TREL_OK) _exit(3);
                usleep(50);  // a lock just released is else taken back at once
            }
            trel_destroy(w);
            _exit(0);
        }
        children[id - 1] = pid;
    }
    close(start[0]);
    close(start[1]);

    // Dump while they write: every dump is whole lines in each writer's order.
    int running = 2, dumps = 0;
    int status[2] = {0, 0};
    bool done[2] = {false, false};
    while (running > 0) {
        int dumpStatus = -1;
        const std::string out = runDump(path, &dumpStatus);
        ++dumps;
        EXPECT_EQ(dumpStatus, 0);
        std::vector<std::string> recs;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) recs.push_back(line + "\n");
        const auto seen = checkOrder(recs);
        // Without a wrap, record 0 of each writer stays in the file, so a dump that shows a writer
        // at all shows it from 0.
        if (c.lines > 1000) {
            for (const auto& [id, seqs] : seen) EXPECT_EQ(seqs.front(), 0) << "writer " << id;
        }
        // waitpid with WNOHANG gives 0 while the child runs. A child already reaped must not be
        // waited for again, which done[] prevents.
        for (int k = 0; k < 2; ++k)
            if (!done[k] && waitpid(children[k], &status[k], WNOHANG) == children[k]) {
                done[k] = true;
                --running;
            }
    }
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(WIFEXITED(status[k]) && WEXITSTATUS(status[k]) == 0) << "writer " << k + 1;
    EXPECT_GT(dumps, 0);

    log = trel_create();
    ASSERT_EQ(trel_open_file(log, path.c_str(), 0), TREL_OK);
    uint32_t first = 0, last = 0;
    ASSERT_EQ(trel_first_abs_rec(log, &first), TREL_OK);
    ASSERT_EQ(trel_last_abs_rec(log, &last), TREL_OK);
    EXPECT_EQ(last, 2u * kPerWriter - 1);
    // 1000 records are numbered 0 to 999. With 300 lines the last 300 are left, so the first is
    // 1000 - 300 = 700.
    EXPECT_EQ(first, c.lines > 1000 ? 0u : 2u * kPerWriter - c.lines);
    std::vector<std::string> recs;
    std::string all;
    for (uint32_t n = first; n <= last; ++n) {
        int r = -2;
        recs.push_back(readAbs(log, n, &r));
        ASSERT_EQ(r, TREL_OK) << "record " << n;
        all += recs.back();
    }
    trel_destroy(log);

    const auto seen = checkOrder(recs);
    for (const auto& [id, seqs] : seen) {
        EXPECT_EQ(seqs.back(), kPerWriter - 1) << "writer " << id;
        if (c.lines > 1000) {
            EXPECT_EQ(seqs.size(), size_t(kPerWriter)) << "writer " << id;
        }
    }
    // After a wrap one writer may be gone altogether, if the other wrote the last 300 records
    // alone, so both are demanded just without a wrap.
    if (c.lines > 1000) {
        EXPECT_EQ(seen.size(), 2u);
    }
    int dumpStatus = -1;
    EXPECT_EQ(runDump(path, &dumpStatus), all);
    EXPECT_EQ(dumpStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(RoundTripTest, TwoWriters, ::testing::ValuesIn(kWritersCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
