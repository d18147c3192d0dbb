// trelcreate: the geometry it makes and prints, and the existing-file guard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testSupport.h"
#include "toolsRunner.h"

using namespace trel_tools_test;

namespace {

// Gives 0 when stat fails, so a missing file and an empty one look alike; no size expected below
// is 0, so either one fails the check.
uint64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

TEST(TrelCreate, MakesAndPrintsTheGeometry) {
    struct Case {
        std::vector<std::string> args;
        unsigned lines, length, data, size;
    };
    // A text line adds 17 bytes to the data width, and the file header takes 85. Size 200 at width
    // 3 leaves 115 bytes: five lines of 20 and a tail of 15 that stays in the file. 1K leaves 939,
    // so 46 lines and a tail of 19. With checksums a line adds 25 bytes: 939 / 28 gives 33 lines,
    // and the file ends after them at 1009 bytes, without a tail.
    const Case cases[] = {
        {{"--lines", "5", "--width", "20"}, 5, 37, 20, 85 + 5 * 37},
        {{"--lines", "1000"}, 1000, 137, 120, 85 + 1000 * 137},  // default width 120
        {{"--size", "200", "--width", "3"}, 5, 20, 3, 200},      // a 15-byte tail
        {{"--size", "1K", "--width", "3"}, 46, 20, 3, 1024},
        {{"--size", "10", "--width", "3"}, 2, 20, 3, 85 + 2 * 20},  // raised to two lines
        // The checksummed variant: 8 bytes more a line; by size, the lines that fit.
        {{"--checksums", "--lines", "5", "--width", "20"}, 5, 45, 20, 85 + 5 * 45},
        {{"--checksums", "--size", "1K", "--width", "3"}, 33, 28, 3, 85 + 33 * 28},
        {{"--size", "10", "--checksums"}, 2, 145, 120, 85 + 2 * 145},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        trel_test::TempDir dir;
        const std::string log = dir.path("a.log");
        std::vector<std::string> argv = {kCreate};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(log);
        const Result r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, log + "\nlines: " + std::to_string(c.lines) + "\nline length: " + std::to_string(c.length) +
                             " bytes\ndata bytes per line: " + std::to_string(c.data) +
                             "\nfile size: " + std::to_string(c.size) + " bytes\n");
        EXPECT_EQ(fileSize(log), c.size);
        // The table puts --checksums first or last, and only those two places are looked at; a new
        // case with it in the middle would be taken for plain text.
        const bool checksums = c.args[0] == "--checksums" || c.args.back() == "--checksums";
        EXPECT_EQ(trel_test::readFile(log).substr(0, 8), checksums ? "#!trelc " : "#!trel 0");
        // An empty log that the library reads and the other commands take.
        const Result dump = run({kDump, log});
        EXPECT_EQ(dump.status, 0);
        EXPECT_EQ(dump.out, "");
        EXPECT_EQ(run({kInfo, "--verify", log}).status, 0);
    }
}

TEST(TrelCreate, ChecksumsWidthAndTrelwriteCreation) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    // 65510 data bytes and the 25 bytes a checksummed line adds make 65535, the largest 16-bit
    // number; one byte more is refused with status 2.
    Result r = run({kCreate, "--checksums", "--width", "65511", "--lines", "2", log});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--width wants 1 to 65510 with --checksums"), std::string::npos) << r.err;
    EXPECT_EQ(run({kCreate, "--checksums", "--width", "65510", "--lines", "2", log}).status, 0);
    // trelwrite creates the variant with --create-lines only.
    const std::string w = dir.path("w.log");
    EXPECT_EQ(run({kWrite, "--checksums", w, "x"}).status, 2);
    r = run({kWrite, "--create-lines", "10", "--width", "20", "--checksums", w, "hello"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(trel_test::readFile(w).substr(0, 8), "#!trelc ");
    EXPECT_EQ(run({kDump, w}).out, "hello\n");
    EXPECT_NE(run({kInfo, w}).out.find("variant: text with checksums\n"), std::string::npos);
    // An existing log keeps its variant.
    const std::string p = dir.path("p.log");
    ASSERT_TRUE(makeLog(p, 10, 20));
    // The options ask for checksums, but the log exists already: the append succeeds and the
    // header still starts as plain text, so the creation options have no say over it.
    ASSERT_EQ(run({kWrite, "--create-lines", "10", "--checksums", p, "x"}).status, 0);
    EXPECT_EQ(trel_test::readFile(p).substr(0, 8), "#!trel 0");
}

TEST(TrelCreate, KeepsAnExistingFileUnlessForced) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 5, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 3));
    // All bytes are kept for the comparison, since a refused run must leave header and records
    // untouched, and a size check would miss a change in place.
    const std::string before = trel_test::readFile(log);

    const Result refused = run({kCreate, "--lines", "9", log});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "trelcreate: " + log + ": file exists (--force replaces it)\n");
    EXPECT_EQ(trel_test::readFile(log), before);

    const Result forced = run({kCreate, "--force", "--lines", "9", "--width", "10", log});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // Nine lines of 10 + 17 bytes after the header make 328, so the new geometry is in force and
    // not the old five lines of 37.
    EXPECT_EQ(fileSize(log), 85u + 9 * 27);
    EXPECT_EQ(run({kDump, log}).out, "") << "the old records are gone";
}

TEST(TrelCreate, ForceCreatesAMissingFileAndFailureLeavesNoFile) {
    trel_test::TempDir dir;
    // --force does not need a file to replace. The short options give 85 + 3 * 22 = 151 bytes.
    const Result r = run({kCreate, "-f", "-l", "3", "-w", "5", dir.path("new.log")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileSize(dir.path("new.log")), 85u + 3 * 22);

    const std::string inMissingDir = dir.path("no/such/dir.log");
    const Result bad = run({kCreate, "--lines", "3", inMissingDir});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "trelcreate: " + inMissingDir + ": No such file or directory\n");
}

TEST(TrelCreate, SymbolicLinksAndOtherFilesAreNotReplacedByAccident) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log"), link = dir.path("link"), dangling = dir.path("dangling");
    const std::string fifo = dir.path("fifo");
    ASSERT_TRUE(makeLog(log, 5, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 3));
    const std::string before = trel_test::readFile(log);
    // Relative targets are resolved from the link's own directory, so both links work wherever the
    // temporary directory lies.
    ASSERT_EQ(symlink("a.log", link.c_str()), 0);
    ASSERT_EQ(symlink("missing.log", dangling.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        std::string path, says;
    };
    const Case refused[] = {
        {{"--force"}, link, "is a symbolic link (--follow replaces the file it names)"},
        {{}, link, "is a symbolic link (--force --follow replaces the file it names)"},
        {{}, dangling, "is a symbolic link to a missing file (--follow creates the file it names)"},
        {{"--force"}, dangling, "is a symbolic link to a missing file (--follow creates the file it names)"},
        {{"--force"}, fifo, "not a regular file"},
        {{"--force"}, dir.dir(), "Is a directory"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.path);
        std::vector<std::string> argv = {kCreate, "--lines", "9"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(c.path);
        RunOptions o;
        // Opening a FIFO can block until another process opens its other end; the time limit turns
        // such a hang into a failed case.
        o.timeoutMs = 5000;
        const Result r = run(argv, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "trelcreate: " + c.path + ": " + c.says + "\n");
    }
    EXPECT_EQ(trel_test::readFile(log), before);
    // None of the refused runs went through the dangling link and made its target.
    EXPECT_NE(access(dir.path("missing.log").c_str(), F_OK), 0);

    // --follow goes through: the link stays, the file it names is made or replaced.
    Result r = run({kCreate, "--follow", "--lines", "4", "--width", "10", dangling});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileSize(dir.path("missing.log")), 85u + 4 * 27);
    // Here the named file exists, so --force is given as well. The log goes from 85 + 5 * 37 = 270
    // bytes to 193, which shows that it was replaced.
    r = run({kCreate, "--force", "--follow", "--lines", "4", "--width", "10", link});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileSize(log), 85u + 4 * 27);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file even with the
    // link still in place.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
