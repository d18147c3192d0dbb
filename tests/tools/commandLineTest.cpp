// What every command shares: help, version, bad usage and a missing file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "testSupport.h"
#include "toolsRunner.h"

using namespace trel_tools_test;

namespace {

// Runs the four command-line programs as child processes and compares their exit status, standard
// output and standard error with fixed expectations. Status 0 means success, 2 a bad command line
// and 1 a failure in the work itself. Tests that need files make them in a temporary folder of
// their own, so the only state shared is a constant table pairing the name a program prints in its
// messages with the path it is started by. The checks mostly sit in loops, so a scoped trace names
// the failing case.
struct Tool {
    const char* name;
    std::string path;
};

// kDump has no entry: the tests here use it only to read a log back, so its help and version texts
// are not checked.
const Tool kTools[] = {{"trelcreate", kCreate}, {"trelwrite", kWrite}, {"treltail", kTail}, {"trelinfo", kInfo}};

TEST(ToolsCommandLine, HelpAndVersion) {
    for (const Tool& t : kTools) {
        SCOPED_TRACE(t.name);
        for (const char* help : {"-h", "--help"}) {
            const Result r = run({t.path, help});
            EXPECT_EQ(r.status, 0);
            // rfind from position 0 can match only at index 0, so this is a "starts with" test.
            // The space after the name keeps a longer name from passing.
            EXPECT_EQ(r.out.rfind(std::string("Usage: ") + t.name + " ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("--version"), std::string::npos);
            EXPECT_EQ(r.err, "");
        }
        const Result v = run({t.path, "--version"});
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, std::string(t.name) + " (trel) " TREL_VERSION "\n");
        // The man page built beside it names the same version.
        const std::string page = trel_test::readFile(std::string(TREL_MAN_DIR) + "/" + t.name + ".1");
        // The quotes are part of the searched text, so a page for a version that merely starts
        // with this one does not match.
        EXPECT_NE(page.find("\"trel " TREL_VERSION "\""), std::string::npos) << page.substr(0, 80);
    }
}

TEST(ToolsCommandLine, BadUsageGivesStatus2AndTheUsageLine) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    // A valid log of 5 lines with 20 data bytes each, so that a case naming it can fail only
    // because of its arguments.
    ASSERT_TRUE(makeLog(log, 5, 20));
    struct Case {
        const char* tool;
        std::vector<std::string> args;
        const char* says;  // part of the message before the usage line
    };
    // Several values sit just past a limit. A text line has 17 bytes around its data, so width
    // 65519 gives 65536, one more than a 16-bit line length holds. 300000000 lines of at least 18
    // bytes need 5.4 billion bytes, above the 4294967296 of 4 GiB. Record 4294967296 is one past
    // the largest 32-bit number.
    const Case cases[] = {
        {"trelcreate", {}, "give --lines or --size"},
        {"trelcreate", {"--lines", "5"}, "no log file named"},
        {"trelcreate", {"--lines", "5", "--size", "900", dir.path("b")}, "not both"},
        {"trelcreate", {"--lines", "1", dir.path("b")}, "--lines"},
        {"trelcreate", {"--lines", "5x", dir.path("b")}, "--lines"},
        {"trelcreate", {"--lines", "5", "--width", "0", dir.path("b")}, "--width"},
        {"trelcreate", {"--lines", "5", "--width", "65519", dir.path("b")}, "--width"},
        {"trelcreate", {"--lines", "300000000", dir.path("b")}, "4 GiB"},
        {"trelcreate", {"--size", "5G", dir.path("b")}, "--size"},
        {"trelcreate", {"--bogus", "--lines", "5", dir.path("b")}, "unknown option '--bogus'"},
        {"trelcreate", {dir.path("b"), "--lines"}, "needs a value"},
        {"trelwrite", {}, "no log file named"},
        {"trelwrite", {"--width", "30", log}, "--width goes with --create-lines"},
        {"trelwrite", {"--create-lines", "x", log}, "--create-lines"},
        {"trelwrite", {"-q", log}, "unknown option '-q'"},
        {"treltail", {}, "no log file named"},
        {"treltail", {log, log}, "only one log file"},
        {"treltail", {"-n", "-3", log}, "-n"},
        {"treltail", {"-n", "3", "--from", "2", log}, "not both"},
        {"treltail", {"--from", "4294967296", log}, "--from"},
        {"treltail", {log, "--cursor"}, "needs a value"},
        {"trelinfo", {}, "no log file named"},
        {"trelinfo", {"--jsn", log}, "unknown option"},
        {"trelinfo", {log, log}, "only one log file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv;
        // A case whose tool name is not in kTools would get no program at the front of argv, so
        // new cases must use a name from the table.
        for (const Tool& t : kTools)
            if (std::strcmp(t.name, c.tool) == 0) argv.push_back(t.path);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(argv));
        const Result r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(std::string(c.tool) + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The leading newline requires the usage text to start a line of its own, after the
        // message.
        EXPECT_NE(r.err.find(std::string("\nUsage: ") + c.tool + " "), std::string::npos) << r.err;
    }
    // None of that touched the log.
    EXPECT_EQ(run({kDump, log}).out, "");
}

TEST(ToolsCommandLine, MissingFileFailsWithItsName) {
    trel_test::TempDir dir;
    const std::string missing = dir.path("none.log");
    const std::vector<std::vector<std::string>> commands = {
        {kWrite, missing, "text"}, {kTail, missing}, {kInfo, missing},  // treltail -f waits for it
        {kInfo, "--json", missing}, {kInfo, "--verify", missing},
    };
    for (const auto& argv : commands) {
        SCOPED_TRACE(testing::PrintToString(argv));
        const Result r = run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The expected message prefix is the last part of the program's path, so this relies on
        // the executables being named as they call themselves.
        const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
        EXPECT_EQ(r.err.rfind(name + ": " + missing + ": ", 0), 0u) << r.err;
    }
    // access gives 0 for an existing file. This matters most for trelwrite, which may create a log
    // only when given --create-lines.
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "nothing may create the file";
}

TEST(ToolsCommandLine, ADirectoryOrFifoIsReportedAlikeByEveryTool) {
    trel_test::TempDir dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [path, says] : {std::pair{dir.dir(), "Is a directory"}, std::pair{fifo, "not a regular file"}}) {
        // The list includes the options that create, replace or wait for a file, since these take
        // other routes to the path: --create-lines, --force and -f must refuse it just as the
        // plain commands do.
        for (const auto& argv : std::vector<std::vector<std::string>>{{kWrite, path, "text"},
                                                                      {kWrite, "--create-lines", "5", path, "text"},
                                                                      {kTail, path},
                                                                      {kTail, "-f", path},
                                                                      {kInfo, path},
                                                                      {kCreate, "--force", "--lines", "5", path}}) {
            SCOPED_TRACE(testing::PrintToString(argv));
            RunOptions o;
            // Opening a FIFO can block until another process opens the other end. A tool stuck
            // there is killed after 5 seconds and gives status -1, which fails the check for 1
            // instead of hanging the test.
            o.timeoutMs = 5000;
            const Result r = run(argv, o);
            EXPECT_EQ(r.status, 1);
            const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
            EXPECT_EQ(r.err, name + ": " + path + ": " + says + "\n");
        }
    }
}

TEST(ToolsCommandLine, FileThatIsNoLogFails) {
    trel_test::TempDir dir;
    const std::string junk = dir.path("junk");
    trel_test::writeFile(junk, std::string(400, 'x'));
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {kWrite, junk, "text"}, {kTail, junk}, {kInfo, junk}, {kInfo, "--verify", junk}}) {
        SCOPED_TRACE(testing::PrintToString(argv));
        const Result r = run(argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("File is not Circular Log file."), std::string::npos) << r.err;
    }
    // Unchanged bytes show that trelwrite refused the file before storing any of its text.
    EXPECT_EQ(trel_test::readFile(junk), std::string(400, 'x'));
}

TEST(ToolsCommandLine, ClosedStandardDescriptorsNeverReachTheLog) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 3));
    // The log holds 10 lines of 20 data bytes, 200 in all, so 400 bytes cannot fit and trelwrite
    // has an error to report.
    const std::string tooLong(400, 'x');
    struct Case {
        std::vector<std::string> argv;
        // POSIX open returns the lowest free descriptor, so with 1 closed the log itself could
        // become descriptor 1 and receive whatever the tool prints.
        std::vector<int> closed;
        int status;
    };
    // Without its own descriptors a tool would take the log for its input,
    // or write its messages or output into it. Output that had nowhere to
    // go is a failure.
    const Case cases[] = {
        {{kWrite, log}, {0}, 0},
        {{kWrite, log, tooLong}, {2}, 1},
        {{kWrite, log, tooLong}, {0, 1, 2}, 1},
        {{kTail, log}, {1}, 1},
        {{kTail, "-n", "2", log}, {0, 1, 2}, 1},
        {{kInfo, log}, {0, 1}, 1},
        {{kInfo, "--verify", log}, {0, 1, 2}, 1},
        {{kCreate, "--lines", "5", log}, {0, 2}, 1},
    };
    const std::string before = trel_test::readFile(log);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.argv) + " closed " + testing::PrintToString(c.closed));
        // Each case starts from the same bytes, so one that alters the log does not make the later
        // ones fail too.
        trel_test::writeFile(log, before);
        RunOptions o;
        o.closed = c.closed;
        EXPECT_EQ(run(c.argv, o).status, c.status);
        EXPECT_EQ(trel_test::readFile(log), before);
    }
}

// Output that cannot be written, to a closed descriptor or a full device,
// ends the tool with status 1 and says why; nothing reports success.
TEST(ToolsCommandLine, OutputThatFailsIsAFailure) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 5));
    struct Case {
        const char* tool;
        std::vector<std::string> argv;
    };
    // trelcreate runs once for each sink with the same path. --force keeps a file left by the
    // first run from stopping the second before it reaches its output. Help and version are listed
    // because they print without opening a log.
    const Case cases[] = {
        {"trelinfo", {kInfo, log}},
        {"trelinfo", {kInfo, "--json", log}},
        {"trelinfo", {kInfo, "--verify", log}},
        {"trelcreate", {kCreate, "--force", "--lines", "5", dir.path("new.log")}},
        {"treltail", {kTail, "-n", "3", log}},
        {"treltail", {kTail, "-n", "3", "-o", "json", log}},
        {"trelinfo", {kInfo, "--help"}},
        {"trelwrite", {kWrite, "--version"}},
    };
    struct Sink {
        const char* name;
        std::vector<int> closed;
        std::string file;
        const char* reason;
    };
    // The two sinks fail differently: a closed descriptor gives EBADF, while /dev/full opens
    // normally and then refuses each write with ENOSPC.
    const Sink sinks[] = {{"closed", {1}, "", "Bad file descriptor"},
                          {"/dev/full", {}, "/dev/full", "No space left on device"}};
    for (const Sink& sink : sinks) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::PrintToString(c.argv) + " to " + sink.name);
            RunOptions o;
            o.closed = sink.closed;
            o.outFile = sink.file;
            const Result r = run(c.argv, o);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(std::string(c.tool) + ": standard output: " + sink.reason), std::string::npos)
                << r.err;
        }
    }
}

TEST(ToolsCommandLine, EveryHeaderTheLibraryOpensTheToolsTakeToo) {
    trel_test::TempDir dir;
    const std::string log = dir.path("a.log");
    ASSERT_TRUE(makeLog(log, 10, 20));
    ASSERT_TRUE(appendNumbered(log, 0, 2));
    std::string bytes = trel_test::readFile(log);
    // The field is four hex digits and a space: 0x0025 is 37, the 20 data bytes plus 17. The
    // assertion stops the test if the layout differs, as the edits below would then change other
    // bytes.
    ASSERT_EQ(bytes.substr(16, 5), "0025 ");
    bytes[6] = '\0';                 // "#!trel" ended by a NUL, not a space
    // Five bytes replace five, so the lines after the header keep their offsets, and the field
    // still reads as 0x25.
    bytes.replace(16, 5, "25   ");  // a short length field
    trel_test::writeFile(log, bytes);
    ASSERT_EQ(run({kDump, log}).out, numbered(0, 2)) << "the library opens it";

    Result r = run({kInfo, log});
    EXPECT_EQ(r.status, 0) << r.err;
    // Seeing 37 proves that the shortened field is still read as hex; a decimal reading would give
    // 25.
    EXPECT_NE(r.out.find("\nline length: 37 bytes (20 data bytes per line)\nlines: 10\n"), std::string::npos) << r.out;
    EXPECT_EQ(run({kInfo, "--verify", log}).status, 0);
    // Appending depends on the line length taken from the edited header. treltail then has to find
    // r0, r1 and the new r2 in order, so a wrong length would show up here.
    r = run({kWrite, log, "r2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({kTail, log}).out, numbered(0, 3));
}

}  // namespace
