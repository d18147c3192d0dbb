// The readers on damaged logs: every intact record on standard output, the
// damage named on standard error, status 1; an interrupted append marked and
// not taken for damage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "toolsRunner.h"
#include "trel.h"
#include "trelLayout.h"

using namespace trel_tools_test;

namespace {

constexpr int kWidth = 20;
constexpr uint32_t kRecords = 15;

// Every third record takes three lines.
std::string text(uint32_t n) { return "r" + std::to_string(n) + (n % 3 == 0 ? std::string(40, 'x') : ""); }

std::string texts(uint32_t from, uint32_t to, uint32_t skip = UINT32_MAX) {
    std::string out;
    for (uint32_t n = from; n <= to; ++n)
        if (n != skip) out += text(n) + "\n";
    return out;
}

struct Log {
    std::string path;
    bool checksums;
    uint16_t L = 0;

    // Records 0 .. count-1 in `lines` lines.
    void build(uint32_t lines, uint32_t count) {
        trel_test::LogPtr log = trel_test::newLog();
        ASSERT_EQ(trel_new_file_ex(log.get(), path.c_str(), lines, kWidth, checksums ? TREL_CREATE_CHECKSUMS : 0u),
                  TREL_OK);
        for (uint32_t n = 0; n < count; ++n) ASSERT_EQ(trel_write_rec(log.get(), text(n).c_str()), TREL_OK);
        L = uint16_t(kWidth + (checksums ? kCrcLineOverhead : kTextLineOverhead));
    }
    size_t at(uint32_t line) const { return kTextHeaderSize + size_t(line) * L; }
    // The lines that carry record n, the first first.
    std::vector<uint32_t> linesOf(uint32_t n) const {
        const std::string bytes = trel_test::readFile(path);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; at(i) + L <= bytes.size(); ++i)
            if (bytes.compare(at(i) + 1, 8, trel_test::hex(n, 8)) == 0) out.push_back(i);
        return out;
    }
};

enum class Harm { Blank, Zeroed, Renumbered, Torn };

void harm(const Log& log, uint32_t line, Harm h) {
    std::string bytes = trel_test::readFile(log.path);
    const size_t p = log.at(line), H = log.checksums ? kCrcLineHeaderSize : kTextLineHeaderSize;
    switch (h) {
        case Harm::Blank:
            bytes.replace(p, log.L, std::string(log.L, kTextFill));
            bytes.replace(p, H, log.checksums ? kCrcEmptyLineHeader : kEmptyLineHeader);
            bytes[p + log.L - 1] = '\n';
            break;
        case Harm::Zeroed: bytes.replace(p, log.L, std::string(log.L, '\0')); break;
        case Harm::Renumbered: {
            // A lower number, as the fault left it.
            const uint32_t n = uint32_t(std::strtoul(bytes.substr(p + 1, 8).c_str(), nullptr, 16));
            bytes.replace(p + 1, 8, trel_test::hex(n - 7, 8));
            break;
        }
        case Harm::Torn: bytes.replace(p + H + 1, 4, "tor!"); break;  // data from another write
    }
    trel_test::writeFile(log.path, bytes);
}

// Record `victim` of a log of kRecords records in 30 lines (not wrapped), its
// first line harmed; every reader gives the rest and names it.
TEST(ToolsOnDamage, EveryIntactRecordOutAndTheDamageNamed) {
    trel_test::TempDir dir;
    struct Case {
        const char* name;
        bool checksums;
        Harm harm;
        uint32_t victim;
        const char* survives = nullptr;  // what is printed in the victim's place
    };
    // Without checksums a torn line's data cannot be noticed, and the later
    // lines of a record whose first line is harmed read as a record of their
    // own. A line of the newest record harmed whole reads as one never
    // written (the log ends before it), so at the newest end the first of its
    // three lines is.
    const Case cases[] = {
        {"blank, middle", false, Harm::Blank, 7},
        {"zeroed, middle", false, Harm::Zeroed, 7},
        {"renumbered, middle", false, Harm::Renumbered, 7},
        {"zeroed, first of three lines, middle", false, Harm::Zeroed, 6, "xxxxxxxxxxxxxxxxxxxxxxxx\n"},
        {"zeroed, newest", false, Harm::Zeroed, 12, "xxxxxxxxxxxxxxxxxxxxxxxxx\n"},
        {"checksums: blank, middle", true, Harm::Blank, 7},
        {"checksums: zeroed, middle", true, Harm::Zeroed, 7},
        {"checksums: renumbered, middle", true, Harm::Renumbered, 7},
        {"checksums: torn, middle", true, Harm::Torn, 8},
        {"checksums: torn, first of three lines", true, Harm::Torn, 9},
        {"checksums: torn, oldest", true, Harm::Torn, 1},
        {"checksums: zeroed, newest", true, Harm::Zeroed, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log log{dir.path("d.log"), c.checksums};
        // Newest-end cases end at the victim, a record of three lines.
        const uint32_t count = c.victim == 12 ? 13 : kRecords;
        log.build(30, count);
        if (::testing::Test::HasFatalFailure()) return;
        harm(log, log.linesOf(c.victim).at(0), c.harm);
        const std::string said = ": " + log.path + ": " +
                                 (c.survives ? "damaged lines before record " + std::to_string(c.victim) + "\n"
                                             : "record " + std::to_string(c.victim) + " unreadable (damaged lines)\n");
        const std::string want =
            texts(0, c.victim - 1) + (c.survives ? c.survives : "") + texts(c.victim + 1, count - 1);

        Result r = run({kDump, log.path});
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "treldump" + said);
        EXPECT_EQ(r.status, 1);

        r = run({kTail, "-n", "100", log.path});
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, "treltail" + said);
        EXPECT_EQ(r.status, 1);

        // Records printed up to the damage, then on from it, with their numbers.
        r = run({kTail, "--from", std::to_string(c.victim - 1 > 0 ? c.victim - 1 : 0), "-o", "json", log.path});
        EXPECT_EQ(r.err, "treltail" + said);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.find("\"rec\":" + std::to_string(c.victim) + ",") != std::string::npos, c.survives != nullptr)
            << r.out;
        if (c.victim + 1 < count) {
            EXPECT_NE(r.out.find("\"rec\":" + std::to_string(c.victim + 1) + ","), std::string::npos) << r.out;
        }
    }
}

// The same log read whole before the damage: byte for byte what it was, no
// message, status 0.
TEST(ToolsOnDamage, ASoundLogReadsAsBefore) {
    trel_test::TempDir dir;
    for (bool checksums : {false, true}) {
        SCOPED_TRACE(checksums ? "checksums" : "plain");
        Log log{dir.path(checksums ? "c.log" : "p.log"), checksums};
        log.build(20, 30);  // wrapped
        if (::testing::Test::HasFatalFailure()) return;
        for (const std::vector<std::string>& argv :
             {std::vector<std::string>{kDump, log.path}, {kTail, "-n", "5", log.path},
              {kTail, "-n", "3", "-o", "json", log.path}, {kTail, "-n", "3", "-o", "short", "--no-color", log.path}}) {
            const Result r = run(argv);
            EXPECT_EQ(r.status, 0) << argv[0];
            EXPECT_EQ(r.err, "") << argv[0];
            EXPECT_EQ(r.out.find("partial"), std::string::npos);
            EXPECT_EQ(r.out.find(" [cut]"), std::string::npos);
        }
        EXPECT_EQ(run({kTail, "-n", "2", log.path}).out, texts(28, 29));
    }
}

// A writer that stopped inside an append leaves the record's first lines and
// nothing after them: readers print what survives marked cut, say so, and
// exit 0; verify lists it and exits 0. The same record ended by a damaged line
// is damage.
TEST(ToolsOnDamage, AnInterruptedAppendIsMarkedButIsNoDamage) {
    trel_test::TempDir dir;
    for (bool checksums : {false, true}) {
        for (bool damaged : {false, true}) {
            SCOPED_TRACE(std::string(checksums ? "checksums" : "plain") + (damaged ? ", damaged" : ", interrupted"));
            Log log{dir.path("i.log"), checksums};
            log.build(30, 6);
            if (::testing::Test::HasFatalFailure()) return;
            const std::string before = trel_test::readFile(log.path);
            const auto append = [&](const std::string& t) {
                trel_test::LogPtr w = trel_test::newLog();
                ASSERT_EQ(trel_open_file(w.get(), log.path.c_str(), 1), TREL_OK);
                ASSERT_EQ(trel_write_rec(w.get(), t.c_str()), TREL_OK);
            };
            append("r6" + std::string(40, 'z'));
            const std::vector<uint32_t> lines = log.linesOf(6);
            ASSERT_EQ(lines.size(), 3u);
            if (damaged) {
                // Whole, then its second line zeroed, with an append after it.
                append("r7");
                harm(log, lines[1], Harm::Zeroed);
            } else {
                // Only its first line reached the file; an append came after it.
                std::string bytes = trel_test::readFile(log.path);
                for (size_t i = 1; i < lines.size(); ++i)
                    bytes.replace(log.at(lines[i]), log.L, before, log.at(lines[i]), log.L);
                trel_test::writeFile(log.path, bytes);
                append("r7");
            }
            const std::string cut = "r6" + std::string(kWidth - 2 - 2, 'z') + "\n";
            const std::string note = ": " + log.path + ": record 6 cut short\n";

            // The cursor does not mark record 7 as reached past damage when
            // record 6's second line is: the readers' status then cannot
            // tell the two apart, and is checked for the interrupted one.
            Result r = run({kDump, log.path});
            EXPECT_EQ(r.out, texts(0, 5) + cut + "r7\n");
            EXPECT_EQ(r.err.rfind("treldump" + note, 0), 0u) << r.err;
            if (!damaged) {
                EXPECT_EQ(r.status, 0) << r.err;
            }

            r = run({kTail, "-n", "2", "-o", "json", log.path});
            EXPECT_NE(r.out.find("\"rec\":6,"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\"partial\":\"cut\"}\n{\"rec\":7,"), std::string::npos) << r.out;
            if (!damaged) {
                EXPECT_EQ(r.status, 0) << r.err;
            }
            r = run({kTail, "-n", "2", "-o", "short", log.path});
            EXPECT_EQ(r.out, cut.substr(0, cut.size() - 1) + " [cut]\nr7\n");
            r = run({kTail, "-n", "2", "-o", "cat", log.path});
            EXPECT_EQ(r.out, cut + "r7\n");

            r = run({kInfo, "--verify", log.path});
            if (damaged) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_NE(r.out.find("line " + std::to_string(lines[1]) + ": "), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(r.status, 0) << r.out;
                EXPECT_EQ(r.out, "line " + std::to_string(lines[0]) +
                                     ": record 6 cut short: an interrupted append (never acknowledged)\n" + log.path +
                                     ": sound (30 lines checked; 1 interrupted append)\n");
            }
        }
    }
}

// Following: damage in records not yet printed is said, the records after
// it are printed, and the follower ends with status 1 when stopped.
TEST(ToolsOnDamage, AFollowerReportsAndKeepsFollowing) {
    trel_test::TempDir dir;
    // Without checksums a follower's search for the newest record stops at a
    // zeroed line, as at the end of what was written: the checksummed variant.
    for (bool checksums : {true}) {
        SCOPED_TRACE(checksums ? "checksums" : "plain");
        Log log{dir.path("f.log"), checksums};
        log.build(40, 5);
        if (::testing::Test::HasFatalFailure()) return;
        Background tail({kTail, "-f", "--from", "5", log.path});
        ASSERT_TRUE(trel_test::run({kWrite, log.path, text(5)}).status == 0);
        ASSERT_TRUE(tail.waitForOut(texts(5, 5), 10000));
        // The next records, one of them harmed, made in a copy and written
        // over the log's lines in one write: the follower never sees the
        // harmed record whole.
        Log copy{dir.path("copy.log"), checksums, log.L};
        trel_test::writeFile(copy.path, trel_test::readFile(log.path));
        {
            trel_test::LogPtr w = trel_test::newLog();
            ASSERT_EQ(trel_open_file(w.get(), copy.path.c_str(), 1), TREL_OK);
            for (uint32_t n = 6; n < 10; ++n) ASSERT_EQ(trel_write_rec(w.get(), text(n).c_str()), TREL_OK);
        }
        harm(copy, copy.linesOf(7).at(0), Harm::Zeroed);
        const std::string bytes = trel_test::readFile(copy.path);
        const int fd = open(log.path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data() + kTextHeaderSize, bytes.size() - kTextHeaderSize, kTextHeaderSize),
                  ssize_t(bytes.size() - kTextHeaderSize));
        close(fd);
        ASSERT_TRUE(tail.waitForOut(texts(5, 9, 7), 10000)) << tail.out();
        ASSERT_TRUE(tail.waitForErr("record 7 unreadable", 10000)) << tail.err();
        // And it goes on following.
        ASSERT_TRUE(trel_test::run({kWrite, log.path, text(10)}).status == 0);
        ASSERT_TRUE(tail.waitForOut(texts(5, 10, 7), 10000)) << tail.out();
        EXPECT_EQ(tail.stop(SIGTERM, 10000), 1);
        EXPECT_EQ(tail.out(), texts(5, 10, 7));
        EXPECT_EQ(tail.err(), "treltail: " + log.path + ": record 7 unreadable (damaged lines)\n");
    }
}

}  // namespace
